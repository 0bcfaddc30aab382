#include "nodes/nortek/NodeNortek.h"

#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

CORVANE_NODE_KIND(NodeNortek, "nortek");

namespace {

using U = PhysicalUnit::UNIT;

// Single precision pi: the bridge's angles and rates are computed in float.
constexpr float PI_F = 3.1415927f;
constexpr double GRAVITY = 9.80665;

inline uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline int16_t i16(const uint8_t* p) { return int16_t(u16(p)); }
inline uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline float f32(const uint8_t* p)
{
    uint32_t bits = u32(p);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// A bit field of a record word: its name suffix, first bit and width; width 1
// gives a boolean, more an integer.
struct Field {
    const char* suffix;
    uint8_t shift;
    uint8_t width;
};

const Field CONF_FIELDS[] = {{"PressureValid", 0, 1},    {"TemperatureValid", 1, 1}, {"CompassValid", 2, 1},
                             {"TiltValid", 3, 1},        {"VelocityIncl", 5, 1},     {"AmplitudeIncl", 6, 1},
                             {"CorrelationIncl", 7, 1},  {"AltimeterIncl", 8, 1},    {"RawAltimeterIncl", 9, 1},
                             {"AST_Incl", 10, 1},        {"EchoSounderIncl", 11, 1}, {"AHRS_Incl", 12, 1},
                             {"PercentGoodIncl", 13, 1}, {"StdDevIncl", 14, 1}};
const Field ERROR_FIELDS[] = {{"DataRetFIFO", 0, 1},      {"DataRetOverflow", 1, 1},  {"DataRetUnderrun", 2, 1},
                              {"DataRetSampleMissing", 3, 1}, {"MeasNotFinished", 4, 1}, {"SensorReadFailure", 5, 1},
                              {"Beam0InPhase", 8, 1},     {"Beam0QuadraPhase", 9, 1}, {"Beam1InPhase", 10, 1},
                              {"Beam1QuadraPhase", 11, 1}, {"Beam2InPhase", 12, 1},   {"Beam2QuadraPhase", 13, 1},
                              {"Beam3InPhase", 14, 1},    {"Beam3QuadraPhase", 15, 1}};
const Field STATUS0_FIELDS[] = {{"Status0_ProcIdleLess3", 0, 1},
                                {"Status0_ProceIdleLess6", 1, 1},
                                {"Status0_ProcIdleLess12", 2, 1},
                                {"Status0_InUse", 15, 1}};
const Field STATUS_FIELDS[] = {{"bdScaling", 1, 1},        {"EchoFreqBin", 5, 5},     {"BoostRunning", 10, 1},
                               {"TelemetryData", 11, 1},   {"EchoIndex", 12, 4},      {"ActiveConfig", 16, 1},
                               {"LastMeasLowVoltSkip", 17, 1}, {"PrevWakeUpState", 18, 4}, {"AutoOrientation", 22, 3},
                               {"Orientation", 25, 3},     {"WakeUpState", 28, 4}};
const Field DATASET_FIELDS[] = {{"DataSetDesc_PhysicalBeam1", 0, 4},
                                {"DataSetDesc_PhysicalBeam2", 4, 4},
                                {"DataSetDesc_PhysicalBeam3", 8, 4},
                                {"DataSetDesc_PhysicalBeam4", 12, 4}};
const Field ALTI_STATUS_FIELDS[] = {{"AltiStatus_PitchRollSup5Deg", 0, 1},
                                    {"AltiStatus_PitchRollSup10Deg", 1, 1},
                                    {"AltiStatus_MultiBeamDataIncl", 2, 1},
                                    {"AltiStatus_NbrAltiBeams", 3, 4},
                                    {"AltiStatus_CurrentPwLvlIndex", 7, 3}};

// The fixed part's values in record order: standard name and output, then
// the "Specific" ones.
struct Row {
    const char* standard;
    uint8_t standardOut;
    const char* specific;
    uint8_t specificOut;
};
enum FixedRow {
    R_VERSION, R_OFFSET_OF_DATA, R_CONF, R_SERIAL, R_YEAR, R_MONTH, R_DAY, R_HOUR, R_MINUTE, R_SECONDS,
    R_MICROSEC100, R_SOUND, R_TEMPERATURE, R_PRESSURE, R_HEADING, R_PITCH, R_ROLL, R_BEAMS, R_CELL_SIZE,
    R_BLANKING, R_NOMINAL_CORRELATION, R_TEMP_PRESSURE, R_BATTERY, R_MAG_X, R_MAG_Y, R_MAG_Z, R_ACC_X, R_ACC_Y,
    R_ACC_Z, R_AMBIGUITY, R_DATASET, R_ENERGY, R_SCALING, R_POWER, R_TEMP_MAG, R_TEMP_RTC, R_ERROR, R_STATUS0,
    R_STATUS, R_ENSEMBLE, R_COUNT
};
const Row FIXED_ROWS[R_COUNT] = {
    {"Version", 0, "Version", 1},
    {"offsetOfData", 0, "offsetOfData", 1},
    {"Conf", 0, "bConfigDVLP", 0},
    {"SerialNumber", 0, "SerialNumber", 1},
    {"tm_Year", 0, "tm_Year", 1},
    {"tm_Month", 0, "tm_Month", 1},
    {"tm_Day", 0, "tm_Day", 1},
    {"tm_Hour", 0, "tm_Hour", 1},
    {"tm_Minute", 0, "tm_Minute", 1},
    {"tm_Seconds", 0, "tm_Seconds", 1},
    {"tm_Microsec100", 0, "tm_Microsec100", 1},
    {"SpeedOfSound", 0, "vSoundDVLP", 0},
    {"Temperature", 0, "TDVLP", 0},
    {"Pressure", 0, "pDVLP", 0},
    {"Heading", 0, "aBrgDVLP", 0},
    {"Pitch", 0, "aPitchDVLP", 0},
    {"Roll", 0, "aRollDVLP", 0},
    {"BeamsAndCoord", 0, "BeamsAndCoordDVLP", 1},
    {"CellSize", 0, "xCellDVLP", 0},
    {"Blanking", 0, "xBlankingDVLP", 0},
    {"NominalCorrelation", 0, "NominalCorrelation", 1},
    {"Temp_PressureSensor", 0, "Temp_PressureSensor", 1},
    {"BatteryVoltage", 0, "VBatteryDVLP", 0},
    {"MagnetometerRaw_X", 0, "UxMagnetometerDVLP", 0},
    {"MagnetometerRaw_Y", 0, "UyMagnetometerDVLP", 0},
    {"MagnetometerRaw_Z", 0, "UzMagnetometerDVLP", 0},
    {"AccelerometerRaw_X", 0, "d2xDVLP", 0},
    {"AccelerometerRaw_Y", 0, "d2yDVLP", 0},
    {"AccelerometerRaw_Z", 0, "d2zDVLP", 0},
    {"AmbiguityVelocity", 0, "AmbiguityVelocity", 1},
    {"DataSetDesc", 0, "DataSetDesc", 1},
    {"TransmitEnergy", 0, "TransmitEnergy", 1},
    {"VelocityScaling", 0, "rVelocityScalingDVLP", 0},
    {"PowerLevel", 0, "PowerLevel", 1},
    {"Temp_Magnetometer", 0, "Temp_Magnetometer", 1},
    {"Temp_RealTimeClock", 0, "Temp_RealTimeClock", 1},
    {"Error", 0, "bErrorDVLP", 0},
    {"Status0", 0, "Status0", 1},
    {"Status", 0, "bStatusDVLP", 0},
    {"EnsembleCounter", 0, "EnsembleCounter", 1},
};

const char* const AHRS_NAMES[] = {"AHRS_M11", "AHRS_M12", "AHRS_M13",   "AHRS_M21",   "AHRS_M22",
                                  "AHRS_M23", "AHRS_M31", "AHRS_M32",   "AHRS_M33",   "AHRS_QuatW",
                                  "AHRS_QuatX", "AHRS_QuatY", "AHRS_QuatZ"};

enum CellKind { VELOCITY, AMPLITUDE, CORRELATION };

} // namespace

NodeNortek::NodeNortek(const Json::Value& value) : Node(value)
{
    if (!NodeRevision::matches(value, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    if (TopologyFile::member(value, "convention") == "Specific") {
        m_outConv = OUT_SPECIFIC_TAVIX;
        m_installation = TopologyFile::member(value, "installation") == "Port" ? PORT : STBD;
    }
    buildNames();

    ByteStreamFrame::Protocol p;
    p.tag = "Nortek";
    p.capacity = INPUT_BUFFER_SIZE;
    p.maxFrame = MAX_LENGTH;
    p.cut = &NodeNortek::cutFrame;
    p.check = &NodeNortek::checkFrame;
    p.badFrameCost = ByteStreamFrame::BadFrameCost::WholeFrame;
    p.decode = [this](const uint8_t* frame, size_t held, const TimeStampElt& time) {
        return decodeOneNortekSentence(frame, held, time);
    };
    p.warn = [this](const std::string& reason) { setState(WARNING, reason, false); };
    m_frame.reset(new ByteStreamFrame(std::move(p)));
}

NodeNortek::~NodeNortek() = default;

uint16_t NodeNortek::checksum(const uint8_t* bytes, size_t n)
{
    uint32_t sum = 0xB58C;
    size_t i = 0;
    for (; i + 1 < n; i += 2)
        sum += u16(bytes + i);
    if (n & 1)
        sum += uint32_t(bytes[n - 1]) << 8;
    return uint16_t(sum);
}

ByteStreamFrame::Cut NodeNortek::cutFrame(const uint8_t* bytes, size_t avail)
{
    using Cut = ByteStreamFrame::Cut;
    if (bytes[0] != SYNC)
        return Cut::skip();
    if (avail < HEADER_SIZE)
        return Cut::needMore();
    // A header of fewer than 10 bytes cannot hold its own checksum; and the
    // length is only trusted once the header's checksum holds.
    if (bytes[1] < HEADER_SIZE || checksum(bytes, 8) != u16(bytes + 8))
        return Cut::skip();
    return Cut::frame(size_t(bytes[1]) + u16(bytes + 4));
}

bool NodeNortek::checkFrame(const uint8_t* frame, size_t length, std::string& reason)
{
    const size_t header = frame[1];
    if (checksum(frame + header, length - header) == u16(frame + 6))
        return true;
    reason = BAD_DATA_CHECKSUM;
    return false;
}

void NodeNortek::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (m_frame && message)
        m_frame->onMessage(*this, *message);
}

void NodeNortek::decodeNortek(const char* fragment, size_t size, const timespec* time)
{
    if (m_frame)
        m_frame->feed(*this, fragment, size, time);
}

bool NodeNortek::decodeOneNortekSentence(const uint8_t* frame, size_t held, const TimeStampElt& time)
{
    if (frame[1] != HEADER_SIZE || frame[3] != AD2CP_FAMILY || frame[2] != BURST_DATA_RECORD)
        return false;
    decodeCurrentProfile(frame, held, u16(frame + 4), time);
    return true;
}

std::string NodeNortek::sided(const std::string& pattern) const
{
    std::string s = pattern;
    const size_t at = s.find("DVLP");
    if (at != std::string::npos && m_installation == STBD)
        s[at + 3] = 'S';
    return s;
}

NodeNortek::Slot NodeNortek::slot(const char* standard, uint8_t standardOut, const char* specific,
                                  uint8_t specificOut) const
{
    if (m_outConv == OUT_SPECIFIC_TAVIX)
        return {sided(specific), specificOut};
    return {standard, standardOut};
}

void NodeNortek::buildNames()
{
    const bool sp = m_outConv == OUT_SPECIFIC_TAVIX;
    for (const Row& r : FIXED_ROWS)
        m_fixed.push_back(slot(r.standard, r.standardOut, r.specific, r.specificOut));
    auto fields = [&](std::vector<Slot>& to, const Field* f, size_t n, const std::string& prefix) {
        for (size_t i = 0; i < n; ++i)
            to.push_back({prefix + f[i].suffix, OUT_SECOND});
    };
    fields(m_conf, CONF_FIELDS, std::size(CONF_FIELDS), sp ? sided("bConfigDVLP_") : "Conf_");
    fields(m_error, ERROR_FIELDS, std::size(ERROR_FIELDS), sp ? sided("bErrorDVLP_") : "Error_");
    fields(m_status0, STATUS0_FIELDS, std::size(STATUS0_FIELDS), "");
    fields(m_status, STATUS_FIELDS, std::size(STATUS_FIELDS), sp ? sided("bStatusDVLP_") : "Status_");
    fields(m_dataSet, DATASET_FIELDS, std::size(DATASET_FIELDS), "");
    fields(m_alti, ALTI_STATUS_FIELDS, std::size(ALTI_STATUS_FIELDS), "");
    m_beams = {slot("BeamsAndCoord_NC", OUT_SECOND, "NCellsDVLP", OUT_MAIN),
               slot("BeamsAndCoord_CoordSystem", OUT_SECOND, "NCSysDVLP", OUT_MAIN),
               slot("BeamsAndCoord_NB", OUT_SECOND, "NBeamsDVLP", OUT_MAIN)};
    for (const char* n : {"AST_Distance", "AST_Quality", "AST_Offset100us", "AST_Pressure"})
        m_ast.push_back({n, OUT_SECOND});
    for (int i = 0; i < 8; ++i)
        m_ast.push_back({"AST_AltiSpare" + std::to_string(i), OUT_SECOND});
    for (const char* n : AHRS_NAMES)
        m_ahrs.push_back({n, OUT_SECOND});
    m_gyro = {slot("AHRS_GyroX", OUT_SECOND, "daxDVLP", OUT_MAIN), slot("AHRS_GyroY", OUT_SECOND, "dayDVLP", OUT_MAIN),
              slot("AHRS_GyroZ", OUT_SECOND, "dazDVLP", OUT_MAIN)};
    for (const char* n : {"StdDev_Pitch", "StdDev_Roll", "StdDev_Heading", "StdDev_Pressure"})
        m_stdDev.push_back({n, OUT_SECOND});
    m_altiRaw = {{"AltiRaw_NbrOfSamples", OUT_SECOND}, {"AltiRaw_SampleDistance", OUT_SECOND}};

    // Per-cell values: beam b (0..3), cell c (0..4) at b x 5 + c.
    static const char* const VEL_BEAM[] = {"x", "y", "za", "zb"};
    static const char* const VEL_SPECIFIC[] = {"dxDVLP", "dyDVLP", "dzDVLP", "dzDVLP"};
    static const char* const VEL_SPECIFIC_END[] = {"_RTwater", "_RTwater", "A_RTwater", "B_RTwater"};
    for (int b = 0; b < 4; ++b)
        for (int c = 1; c <= 5; ++c) {
            const std::string bs = std::to_string(b + 1), cs = std::to_string(c);
            if (sp) {
                m_cells[VELOCITY].push_back({sided(VEL_SPECIFIC[b]) + cs + VEL_SPECIFIC_END[b], OUT_MAIN});
                m_cells[AMPLITUDE].push_back({sided("rAmplitudeDVLP") + bs + cs + "_UdB", OUT_MAIN});
                m_cells[CORRELATION].push_back({sided("rCorrelationDVLP") + bs + cs, OUT_MAIN});
            } else {
                m_cells[VELOCITY].push_back({"Vel_C" + cs + VEL_BEAM[b], OUT_VELOCITY});
                m_cells[AMPLITUDE].push_back({"Amp_B" + bs + "C" + cs, OUT_AMPLITUDE});
                m_cells[CORRELATION].push_back({"Cor_B" + bs + "C" + cs, OUT_CORRELATION});
            }
        }
}

namespace {

// Writers of one value into its output (skipped when the node has fewer
// outputs than the value's).
struct Writer {
    NodeData* outputs[8];

    NodeDataValue* at(const NodeNortek::Slot& s) { return outputs[s.output] ? &(*outputs[s.output])[s.name] : nullptr; }
    void integer(const NodeNortek::Slot& s, int32_t v, U unit = PhysicalUnit::UNSET)
    {
        if (NodeDataValue* d = at(s)) {
            *d = v;
            if (unit != PhysicalUnit::UNSET)
                d->setUnit(unit);
        }
    }
    void real(const NodeNortek::Slot& s, float v, U unit = PhysicalUnit::UNSET)
    {
        if (NodeDataValue* d = at(s)) {
            *d = v;
            if (unit != PhysicalUnit::UNSET)
                d->setUnit(unit);
        }
    }
    void boolean(const NodeNortek::Slot& s, bool v)
    {
        if (NodeDataValue* d = at(s))
            *d = v;
    }
    void fields(const std::vector<NodeNortek::Slot>& slots, const Field* f, uint32_t word)
    {
        for (size_t i = 0; i < slots.size(); ++i) {
            const uint32_t v = (word >> f[i].shift) & ((1u << f[i].width) - 1u);
            if (f[i].width == 1)
                boolean(slots[i], v != 0);
            else
                integer(slots[i], int32_t(v));
        }
    }
};

} // namespace

void NodeNortek::setOpaque(uint8_t output, const char* name, const uint8_t* bytes, size_t n)
{
    NodeData* o = out(output);
    if (!o)
        return;
    n = std::min(n, OPAQUE_MAX);
    memcpy(m_scratch, bytes, n);
    (*o)[name].setOpaque(m_scratch, uint16_t(n));
}

void NodeNortek::sendOutput(uint8_t output)
{
    if (NodeData* o = out(output))
        send(o, output);
}

void NodeNortek::decodeCurrentProfile(const uint8_t* frame, size_t held, uint16_t dataSize, const TimeStampElt& time)
{
    if (dataSize < FIXED_PART)
        return;
    // Block ends are compared with the bytes really held, in 64 bits: a
    // length field near its maximum can neither wrap nor reach past them.
    const uint64_t size = std::min<uint64_t>(uint64_t(dataSize) + HEADER_SIZE, std::min(held, MAX_LENGTH));
    if (size < HEADER_SIZE + FIXED_PART)
        return;
    const uint8_t* r = frame + HEADER_SIZE;
    const bool sp = m_outConv == OUT_SPECIFIC_TAVIX;
    Writer w{{}};
    for (uint8_t i = 0; i < 8; ++i)
        w.outputs[i] = out(i);

    fixedPart(r);

    const uint16_t conf = u16(r + 2);
    const uint16_t beams = u16(r + 30);
    const uint64_t nc = beams & 0x3FF;
    const uint64_t nb = beams >> 12;
    const int8_t scaling = int8_t(r[58]);
    uint64_t pos = HEADER_SIZE + FIXED_PART;
    auto fits = [&](uint64_t length) { return pos + length <= size; };
    auto bit = [&](int b) { return (conf >> b) & 1; };
    const bool cells = nb >= 4 && nc >= 5;

    do {
        if (bit(5)) { // velocity
            const uint64_t L = nc * nb * 2;
            if (!fits(L))
                break;
            setOpaque(OUT_VELOCITY, "Velocity", frame + pos, L);
            if (cells) {
                const double factor = std::pow(10.0, scaling);
                for (unsigned b = 0; b < 4; ++b)
                    for (unsigned c = 0; c < 5; ++c) {
                        double v = double(i16(frame + pos + 2 * (b * nc + c))) * factor;
                        if (sp && b == 0)
                            v = -v;
                        w.real(m_cells[VELOCITY][b * 5 + c], float(v), PhysicalUnit::METERS_PER_SECOND);
                    }
            }
            sendOutput(OUT_VELOCITY);
            pos += L;
        }
        if (bit(6)) { // amplitude
            const uint64_t L = nc * nb;
            if (!fits(L))
                break;
            setOpaque(OUT_AMPLITUDE, "Amplitude", frame + pos, L);
            if (cells)
                for (unsigned b = 0; b < 4; ++b)
                    for (unsigned c = 0; c < 5; ++c)
                        w.real(m_cells[AMPLITUDE][b * 5 + c], float(frame[pos + b * nc + c] * 0.5),
                               PhysicalUnit::DECIBELS);
            sendOutput(OUT_AMPLITUDE);
            pos += L;
        }
        if (bit(7)) { // correlation
            const uint64_t L = nc * nb;
            if (!fits(L))
                break;
            setOpaque(OUT_CORRELATION, "Correlation", frame + pos, L);
            if (cells)
                for (unsigned b = 0; b < 4; ++b)
                    for (unsigned c = 0; c < 5; ++c)
                        w.integer(m_cells[CORRELATION][b * 5 + c], frame[pos + b * nc + c], PhysicalUnit::PERCENT);
            sendOutput(OUT_CORRELATION);
            pos += L;
        }
        if (bit(8)) { // altimeter
            if (!fits(8))
                break;
            const uint8_t* a = frame + pos;
            w.real({"Alti_Distance", OUT_SECOND}, f32(a), PhysicalUnit::METERS);
            w.integer({"Alti_Quality", OUT_SECOND}, u16(a + 4));
            w.integer({"Alti_Status", OUT_SECOND}, u16(a + 6));
            w.fields(m_alti, ALTI_STATUS_FIELDS, u16(a + 6));
            pos += 8;
        }
        if (bit(10)) { // AST
            if (!fits(20))
                break;
            const uint8_t* a = frame + pos;
            w.real(m_ast[0], f32(a), PhysicalUnit::METERS);
            w.integer(m_ast[1], u16(a + 4));
            w.real(m_ast[2], float(i16(a + 6) * 0.1), PhysicalUnit::MILLISECONDS);
            w.real(m_ast[3], float(double(f32(a + 8)) * 0.1), PhysicalUnit::BAR);
            for (int i = 0; i < 8; ++i)
                w.integer(m_ast[size_t(4 + i)], a[12 + i]);
            pos += 20;
        }
        if (bit(9)) { // raw altimeter
            if (!fits(6))
                break;
            const uint8_t* a = frame + pos;
            const uint32_t n = u32(a);
            w.integer(m_altiRaw[0], int32_t(n));
            w.real(m_altiRaw[1], float(u16(a + 4) * 0.1), PhysicalUnit::MILLIMETERS);
            const uint64_t L = 6 + 2 * uint64_t(n);
            if (!fits(L))
                break;
            setOpaque(OUT_ALTI_RAW, "AltiRaw_samples", a + 6, L - 6);
            sendOutput(OUT_ALTI_RAW);
            pos += L;
        }
        if (bit(11)) { // echo sounder
            const uint64_t L = nc * 2;
            if (!fits(L))
                break;
            setOpaque(OUT_ECHO_SOUND, "EchoSounderData", frame + pos, L);
            sendOutput(OUT_ECHO_SOUND);
            pos += L;
        }
        if (bit(12)) { // AHRS
            if (!fits(64))
                break;
            const uint8_t* a = frame + pos;
            for (size_t i = 0; i < m_ahrs.size(); ++i)
                w.real(m_ahrs[i], f32(a + 4 * i));
            const float gx = f32(a + 52), gy = f32(a + 56), gz = f32(a + 60);
            if (sp) {
                w.real(m_gyro[0], gx * -PI_F / 180.0f, PhysicalUnit::RADIANS_PER_SECOND);
                w.real(m_gyro[1], gy * -PI_F / 180.0f, PhysicalUnit::RADIANS_PER_SECOND);
                w.real(m_gyro[2], gz * PI_F / 180.0f, PhysicalUnit::RADIANS_PER_SECOND);
            } else {
                w.real(m_gyro[0], gx, PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
                w.real(m_gyro[1], gy, PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
                w.real(m_gyro[2], gz, PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
            }
            pos += 64;
        }
        if (bit(13)) { // percent good
            const uint64_t L = nc;
            if (!fits(L))
                break;
            setOpaque(OUT_PERCENT_GOOD, "PercentGood", frame + pos, L);
            sendOutput(OUT_PERCENT_GOOD);
            pos += L;
        }
        if (bit(14)) { // standard deviations
            if (!fits(8))
                break;
            const uint8_t* a = frame + pos;
            w.real(m_stdDev[0], float(i16(a) * 0.01), PhysicalUnit::ANGULAR_DEGREES);
            w.real(m_stdDev[1], float(i16(a + 2) * 0.01), PhysicalUnit::ANGULAR_DEGREES);
            w.real(m_stdDev[2], float(i16(a + 4) * 0.01), PhysicalUnit::ANGULAR_DEGREES);
            w.real(m_stdDev[3], float(i16(a + 6) * 0.001), PhysicalUnit::BAR);
        }
    } while (false);

    if (NodeData* o = out(OUT_MAIN))
        ByteStreamFrame::stamp(*o, time);
    sendOutput(OUT_MAIN);
    sendOutput(OUT_SECOND);
}

void NodeNortek::fixedPart(const uint8_t* r)
{
    const bool sp = m_outConv == OUT_SPECIFIC_TAVIX;
    Writer w{{}};
    for (uint8_t i = 0; i < 8; ++i)
        w.outputs[i] = out(i);
    const std::vector<Slot>& f = m_fixed;

    w.integer(f[R_VERSION], r[0]);
    w.integer(f[R_OFFSET_OF_DATA], r[1]);
    const uint16_t conf = u16(r + 2);
    w.integer(f[R_CONF], conf);
    w.integer(f[R_SERIAL], int32_t(u32(r + 4)));
    w.integer(f[R_YEAR], r[8] + 1900);
    w.integer(f[R_MONTH], r[9] + 1);
    w.integer(f[R_DAY], r[10]);
    w.integer(f[R_HOUR], r[11], PhysicalUnit::HOURS);
    w.integer(f[R_MINUTE], r[12], PhysicalUnit::MINUTES);
    w.integer(f[R_SECONDS], r[13], PhysicalUnit::SECONDS);
    w.real(f[R_MICROSEC100], float(u16(r + 14) * 0.1), PhysicalUnit::MILLISECONDS);
    w.real(f[R_SOUND], float(u16(r + 16) * 0.1), PhysicalUnit::METERS_PER_SECOND);
    w.real(f[R_TEMPERATURE], float(i16(r + 18) * 0.01), PhysicalUnit::CELSIUS);
    const uint32_t pressure = u32(r + 20);
    if (sp)
        w.real(f[R_PRESSURE], float(double(pressure) * 10.0), PhysicalUnit::PASCAL);
    else
        w.real(f[R_PRESSURE], float(double(pressure) * 0.0001), PhysicalUnit::BAR);
    const uint16_t heading = u16(r + 24);
    const int16_t pitch = i16(r + 26), roll = i16(r + 28);
    if (sp) {
        w.real(f[R_HEADING], (float(heading) * 0.01f - 180.0f) * PI_F / 180.0f, PhysicalUnit::RADIANS);
        w.real(f[R_PITCH], float(pitch) * 0.01f * PI_F / 180.0f, PhysicalUnit::RADIANS);
        w.real(f[R_ROLL], float(roll) * 0.01f * -PI_F / 180.0f, PhysicalUnit::RADIANS);
    } else {
        w.real(f[R_HEADING], float(heading * 0.01), PhysicalUnit::ANGULAR_DEGREES_360);
        w.real(f[R_PITCH], float(pitch * 0.01), PhysicalUnit::ANGULAR_DEGREES_180);
        w.real(f[R_ROLL], float(roll * 0.01), PhysicalUnit::ANGULAR_DEGREES_180);
    }
    const uint16_t beams = u16(r + 30);
    w.integer(f[R_BEAMS], beams);
    w.integer(m_beams[0], beams & 0x3FF);
    w.integer(m_beams[1], (beams >> 10) & 0x3);
    w.integer(m_beams[2], beams >> 12);
    const uint16_t cell = u16(r + 32), blanking = u16(r + 34);
    if (sp) {
        w.real(f[R_CELL_SIZE], float(cell * 0.001), PhysicalUnit::METERS);
        w.real(f[R_BLANKING], float(blanking * 0.01), PhysicalUnit::METERS);
    } else {
        w.integer(f[R_CELL_SIZE], cell, PhysicalUnit::MILLIMETERS);
        w.integer(f[R_BLANKING], blanking * 10, PhysicalUnit::MILLIMETERS);
    }
    w.integer(f[R_NOMINAL_CORRELATION], r[36], PhysicalUnit::PERCENT);
    w.real(f[R_TEMP_PRESSURE], float(r[37] * 0.2 - 4.0), PhysicalUnit::CELSIUS);
    w.real(f[R_BATTERY], float(u16(r + 38) * 0.1), PhysicalUnit::VOLTS);
    const double magSign = sp ? -1.0 : 1.0;
    w.real(f[R_MAG_X], float(i16(r + 40) * 0.0008 * magSign), PhysicalUnit::TESLA);
    w.real(f[R_MAG_Y], float(i16(r + 42) * 0.0008 * magSign), PhysicalUnit::TESLA);
    w.real(f[R_MAG_Z], float(i16(r + 44) * 0.0008), PhysicalUnit::TESLA);
    if (sp) {
        w.real(f[R_ACC_X], float(i16(r + 46) * -GRAVITY / 16384.0), PhysicalUnit::METERS_PER_SQUARE_SECOND);
        w.real(f[R_ACC_Y], float(i16(r + 48) * -GRAVITY / 16384.0), PhysicalUnit::METERS_PER_SQUARE_SECOND);
        w.real(f[R_ACC_Z], float(i16(r + 50) * GRAVITY / 16384.0), PhysicalUnit::METERS_PER_SQUARE_SECOND);
    } else {
        w.real(f[R_ACC_X], float(i16(r + 46) / 16384.0), PhysicalUnit::GRAVITY_ACCELERATION);
        w.real(f[R_ACC_Y], float(i16(r + 48) / 16384.0), PhysicalUnit::GRAVITY_ACCELERATION);
        w.real(f[R_ACC_Z], float(i16(r + 50) / 16384.0), PhysicalUnit::GRAVITY_ACCELERATION);
    }
    const int8_t scaling = int8_t(r[58]);
    w.real(f[R_AMBIGUITY], float(u16(r + 52) * std::pow(10.0, scaling)), PhysicalUnit::METERS_PER_SECOND);
    const uint16_t dataSet = u16(r + 54);
    w.integer(f[R_DATASET], dataSet);
    w.fields(m_dataSet, DATASET_FIELDS, dataSet);
    w.integer(f[R_ENERGY], u16(r + 56));
    w.integer(f[R_SCALING], scaling);
    w.integer(f[R_POWER], int8_t(r[59]), PhysicalUnit::DECIBELS);
    w.real(f[R_TEMP_MAG], float(i16(r + 60) * 0.01), PhysicalUnit::CELSIUS);
    w.real(f[R_TEMP_RTC], float(i16(r + 62) * 0.01), PhysicalUnit::CELSIUS);
    const uint16_t error = u16(r + 64), status0 = u16(r + 66);
    const uint32_t status = u32(r + 68);
    w.integer(f[R_ERROR], error);
    w.integer(f[R_STATUS0], status0);
    w.integer(f[R_STATUS], int32_t(status));
    w.integer(f[R_ENSEMBLE], int32_t(u32(r + 72)));
    w.fields(m_conf, CONF_FIELDS, conf);
    w.fields(m_error, ERROR_FIELDS, error);
    w.fields(m_status0, STATUS0_FIELDS, status0);
    w.fields(m_status, STATUS_FIELDS, status);
}
