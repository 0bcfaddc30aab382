/*
 * Runs the seven-state height filter as a node, turning inertial and altimeter messages into boat,
 * water and hull-point heights. The constructor reads the whole configuration into a Settings
 * value and, if nothing is refused, build() creates the inputs, the filter and the checks. From
 * then on messages feed measurements to the filter: input 0 carries the inertial unit, input n the
 * altimeter of index n - 1. A timer paces update(), which propagates the filter, refreshes the
 * node's state and sends both outputs. The filter has no lock of its own, so message handling and
 * timer steps must be serialised by the node.
 */
#include "nodes/height_estimation/NodeHeightEstimation.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TimerGate.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/ThreadTimer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

CORVANE_NODE_KIND(NodeHeightEstimation, "height_estimation");

namespace {

using namespace NodeInputManagerEnum;

constexpr double DEG_TO_RAD = M_PI / 180;
constexpr double RAD_TO_DEG = 180 / M_PI;
// 1 µg in m/s², held in single precision as the inertial settings give it.
constexpr float MICRO_G = 9.80665e-6f;
// Upper limit of the significant wave height in metres; a larger "waveMaxHeight" is cut to it
// without a refusal.
constexpr float MAX_WAVE_HEIGHT = 3;
// Given to the filter in place of its default of 0.5. The slopes are published as radians turned
// into degrees, so 0.04 is about 2.3°.
constexpr double SLOPE_STD = 0.04;

// The variables of output 1 that exist from construction, in sending order.
struct Output1Var {
    const char* name;
    PhysicalUnit::UNIT unit;
};
// The position in this table is the index into the array v of writeOutputs(): 0 to 3 boat, 4 to 7
// boat relative to the water, 8 to 15 waves, 16 and 17 accelerometer bias. An entry added or moved
// here needs the same change there, or values go out under the wrong name and unit.
const Output1Var OUTPUT1_VARS[] = {
    {"Heave", PhysicalUnit::METERS},
    {"HeaveSpeed", PhysicalUnit::METERS_PER_SECOND},
    {"Heave_std", PhysicalUnit::METERS},
    {"HeaveSpeed_std", PhysicalUnit::METERS_PER_SECOND},
    {"Height", PhysicalUnit::METERS},
    {"HeightDerivative", PhysicalUnit::METERS_PER_SECOND},
    {"Height_std", PhysicalUnit::METERS},
    {"HeightDerivative_std", PhysicalUnit::METERS_PER_SECOND},
    {"WaveHeave", PhysicalUnit::METERS},
    {"WaveHeaveSpeed", PhysicalUnit::METERS_PER_SECOND},
    {"WaveHeave_std", PhysicalUnit::METERS},
    {"WaveHeaveSpeed_std", PhysicalUnit::METERS_PER_SECOND},
    {"WaveSlopeX", PhysicalUnit::ANGULAR_DEGREES},
    {"WaveSlopeY", PhysicalUnit::ANGULAR_DEGREES},
    {"WaveSlopeX_std", PhysicalUnit::ANGULAR_DEGREES},
    {"WaveSlopeY_std", PhysicalUnit::ANGULAR_DEGREES},
    {"AccelBias", PhysicalUnit::METERS_PER_SQUARE_SECOND},
    {"AccelBias_std", PhysicalUnit::METERS_PER_SQUARE_SECOND},
};
constexpr size_t OUTPUT1_COUNT = sizeof OUTPUT1_VARS / sizeof OUTPUT1_VARS[0];

std::string text(const Json::Value& object, const char* key)
{
    return TopologyFile::member(object, key);
}

// A value of another JSON type counts as false, so 1 or "true" does not switch an option on.
bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() && v.asBool();
}

// Reads number settings in turn, a missing one as 0; the first refusal is
// kept and the later reads do nothing.
class NumberReader
{
public:
    // `where`: how a nested object is named in a refusal (empty at the top).
    explicit NumberReader(std::string& error) : m_error(error) {}

    double operator()(const Json::Value& object, const char* key, const std::string& where = std::string())
    {
        double v = 0;
        if (!m_error.empty())
            return v;
        // With `where` given, the refusal is rewritten to name the list item, because the same key
        // occurs in each item of a list and the key alone would not tell which one is wrong.
        if (!NodeSettings::number(object, key, 0.0, v, m_error) && !where.empty())
            m_error = "Configuration error: " + where + ", \"" + key + "\" is not a finite number";
        return v;
    }
    // A setting held in single precision.
    float single(const Json::Value& object, const char* key, const std::string& where = std::string())
    {
        // The range is tested in double precision before the conversion: 1e39 is a finite double
        // but lies beyond the largest float, about 3.4e38.
        const double v = (*this)(object, key, where);
        if (m_error.empty() && std::fabs(v) > double(std::numeric_limits<float>::max())) {
            m_error = "Configuration error: " + (where.empty() ? std::string() : where + ", ") + "\"" + key +
                      "\" is not a finite number";
            return 0;
        }
        return m_error.empty() ? float(v) : 0;
    }
    // A setting that the filter divides by.
    double positive(const Json::Value& object, const char* key)
    {
        // A missing setting reads as 0 and is therefore refused here, unlike with the other
        // readers. The negated comparison would also catch a NaN.
        double v = (*this)(object, key);
        if (m_error.empty() && !(v > 0))
            m_error = std::string("Configuration error: \"") + key + "\" must be above 0";
        return v;
    }

private:
    // The caller's own string, which must outlive the reader. Sharing it lets readSettings() test
    // for a refusal directly and add its own.
    std::string& m_error;
};

} // namespace

// Holds the result of parsing until all of it is accepted, so that a refused configuration leaves
// the node without inputs or filter rather than half built.
struct NodeHeightEstimation::Settings {
    // Position in `sensors` is identity: entry k becomes sensor k of the filter and is fed by node
    // input k + 1.
    struct Sensor {
        std::string name, tsName;
        double std = 0;
        bool enable = false;
        double pos[3] = {0, 0, 0};
    };
    struct Output {
        std::string hName, vName;
        double pos[3] = {0, 0, 0};
    };
    float period = 1;
    uint32_t periodUs = 0;
    std::string roll, pitch, rotRate[3], heaveSpeed, acc[3], insTimestamp, rollStd, pitchStd;
    bool isDynamicEulerStd = false;
    bool isUseHeaveSpeed = false;
    float rollStdValue = 0, pitchStdValue = 0;
    HeightEstimation::Options options;
    std::vector<Sensor> sensors;
    std::vector<Output> outputs;
};

// On a refusal the node stays in ERROR with m_heightEst null. onInput() and connect() test that
// pointer, so such a node ignores its messages and gets no timer.
NodeHeightEstimation::NodeHeightEstimation(const Json::Value& object) : Node(object)
{
    unsigned revision = 0;
    if (!NodeRevision::exactly(object, REVISION, revision)) {
        setState(ERROR, NodeRevision::exactMismatch(revision, REVISION), true);
        return;
    }
    Settings settings;
    std::string error;
    if (!readSettings(object, settings, error)) {
        setState(ERROR, error, true);
        return;
    }
    build(settings);
}

NodeHeightEstimation::~NodeHeightEstimation()
{
    // The timer's thread ends before the filter and the inputs it uses.
    m_timer.stop();
}

// Fills `s` and returns false with the reason in `error`. Most reads are not checked one by one:
// after a refusal the reader does nothing more, and the final test of `error` catches it. Early
// returns stand where going on would replace the reason or use an item that is not an object.
bool NodeHeightEstimation::readSettings(const Json::Value& object, Settings& s, std::string& error)
{
    NumberReader number(error);

    // The timer period: 1 / frequency in single precision, in whole µs.
    const double frequency = number(object, "frequency");
    // Returns before the range test, which would otherwise replace the reader's reason with the
    // one about the range.
    if (!error.empty())
        return false;
    const char* const badFrequency = "Configuration error: \"frequency\" must be above 0 Hz and at most 1000000 Hz";
    if (!(frequency > 0)) {
        error = badFrequency;
        return false;
    }
    // The minimum keeps the conversion within the range of a float: 1e-40 Hz would give a period
    // of 1e40 s. The capped value is still far above the timer's limit and is refused below.
    s.period = float(std::min(1 / frequency, double(std::numeric_limits<float>::max())));
    const double periodUs = double(s.period) * 1e6;
    if (!(periodUs >= 1)) {
        error = badFrequency;
        return false;
    }
    // The timer would cap a longer period at 30 s, and propagate faster
    // than asked.
    if (periodUs > double(ThreadTimer::MAX_PERIOD_US)) {
        error = "Configuration error: \"frequency\" must be at least 1/30 Hz: the timer period is at most 30 s";
        return false;
    }
    // The fraction of a microsecond is dropped. 8 Hz gives exactly 0.125 s and 125000 µs, while
    // 100 Hz gives 9999 µs, because 0.01 in single precision lies just under 0.01.
    s.periodUs = uint32_t(periodUs);

    s.roll = text(object, "mappingRoll");
    s.pitch = text(object, "mappingPitch");
    s.rotRate[0] = text(object, "mappingRotRateX");
    s.rotRate[1] = text(object, "mappingRotRateY");
    s.rotRate[2] = text(object, "mappingRotRateZ");
    // Selects the inertial input: 1 takes a heave speed, 2 takes accelerations that read 0 at
    // rest, and other values take accelerations that read the filter's default of -9.802 m/s² at
    // rest. Fractions are dropped, so 1.7 counts as 1.
    const double measType = std::trunc(number(object, "inertialMeasType"));
    s.isUseHeaveSpeed = measType == 1;
    s.heaveSpeed = text(object, "mappingHeaveSpeed");
    s.acc[0] = text(object, "mappingAccX");
    s.acc[1] = text(object, "mappingAccY");
    s.acc[2] = text(object, "mappingAccZ");
    s.insTimestamp = text(object, "mappingInsTimestamp");
    s.isDynamicEulerStd = flag(object, "isDynamicEulerStd");
    s.rollStd = text(object, "mappingRollStd");
    s.pitchStd = text(object, "mappingPitchStd");
    s.rollStdValue = number.single(object, "rollStd");
    s.pitchStdValue = number.single(object, "pitchStd");

    HeightEstimation::Options& o = s.options;
    o.heavePointLocation[0] = number(object, "insXPos");
    o.heavePointLocation[1] = number(object, "insYPos");
    o.heavePointLocation[2] = number(object, "insZPos");
    // The setting is in µg per √Hz: 10 becomes 9.8e-5 m/s² per √Hz.
    o.vrw = number(object, "vrw") * double(MICRO_G);
    // The setting is in thousandths of g, on top of a fixed 0.02 m/s². A setting of 1 gives 0.02 +
    // 0.0098 = 0.0298 m/s², and a missing one leaves 0.02, so the bias can still be estimated.
    o.accBiasStd = 0.02 + number(object, "accBiasStd") * double(MICRO_G) * 1000;
    o.accBiasTimeCst = number.positive(object, "accBiasTimeCst");
    // From degrees per √hour to radians per √second; the 60 is the square root of 3600 s.
    o.arw = number(object, "arw") * M_PI / 180 / 60;
    o.sensorMinHeight = number(object, "altimeterMinRange");
    o.sensorMaxHeight = number(object, "altimeterMaxRange");
    if (measType == 2)
        o.noMotionAccMeas = 0;
    const double waveMaxHeight = number(object, "waveMaxHeight");
    // Limits the height to 0 to 3 m: 5 becomes 3, and a negative value becomes 0, which the next
    // test refuses.
    const float hs = waveMaxHeight > double(MAX_WAVE_HEIGHT) ? MAX_WAVE_HEIGHT
                                                              : (waveMaxHeight > 0 ? float(waveMaxHeight) : 0.0f);
    // The sea model's frequencies are infinite without waves.
    if (error.empty() && !(hs > 0))
        error = "Configuration error: \"waveMaxHeight\" must be above 0";
    o.waveSignificantHeight = double(hs);
    const double boatMaxHeight = number(object, "boatMaxHeight");
    // The standard deviation of the sea surface is a quarter of the significant wave height. It is
    // added in quadrature to the boat's greatest height: 2 m and waves of 1.2 m give √(2² + 0.3²)
    // = 2.02 m as the largest heave deviation.
    const double waveStd = o.waveSignificantHeight * 0.25;
    o.maxHeaveStd = std::sqrt(boatMaxHeight * boatMaxHeight + waveStd * waveStd);
    o.mahalanobisValidityThd = number.positive(object, "mahalanobisValidityThd");
    o.isSlopeX = flag(object, "isHeaveSlopeX");
    o.isSlopeY = flag(object, "isHeaveSlopeY");
    o.slopeStd = SLOPE_STD;

    const Json::Value& inHeights = TopologyFile::at(object, "inHeights");
    // Altimeter k is on input k + 1, and inputs are numbered up to 255.
    if (inHeights.isArray() && inHeights.size() > MAX_PORTS - 1u) {
        error = "Configuration error: more than " + std::to_string(MAX_PORTS - 1) + " \"inHeights\"";
        return false;
    }
    // A missing list, or one that is not an array, means no altimeters and is accepted; the filter
    // then runs on inertial data and its sea model. Items are counted from 1 in the refusals.
    for (Json::ArrayIndex k = 0; inHeights.isArray() && k < inHeights.size(); ++k) {
        const Json::Value& item = TopologyFile::at(inHeights, k);
        const std::string where = "\"inHeights\" item " + std::to_string(k + 1);
        if (!item.isObject()) {
            error = "Configuration error: " + where + " is not an object";
            return false;
        }
        Settings::Sensor sensor;
        sensor.name = text(item, "name");
        sensor.tsName = text(item, "tsName");
        sensor.std = double(number.single(item, "std", where));
        sensor.enable = flag(item, "enable");
        sensor.pos[0] = number(item, "xPos", where);
        sensor.pos[1] = number(item, "yPos", where);
        sensor.pos[2] = number(item, "zPos", where);
        s.sensors.push_back(sensor);
    }
    // Each item asks for the height and the vertical speed of one hull point, both sent on output
    // 0. These take no input, so the port limit above does not apply.
    const Json::Value& outHeights = TopologyFile::at(object, "outHeights");
    for (Json::ArrayIndex k = 0; outHeights.isArray() && k < outHeights.size(); ++k) {
        const Json::Value& item = TopologyFile::at(outHeights, k);
        const std::string where = "\"outHeights\" item " + std::to_string(k + 1);
        if (!item.isObject()) {
            error = "Configuration error: " + where + " is not an object";
            return false;
        }
        Settings::Output output;
        output.hName = text(item, "hName");
        output.vName = text(item, "vName");
        output.pos[0] = number(item, "xPos", where);
        output.pos[1] = number(item, "yPos", where);
        output.pos[2] = number(item, "zPos", where);
        s.outputs.push_back(output);
    }
    // Reports any refusal that the reads above recorded without returning.
    return error.empty();
}

// UNSET selects the constructor without a unit, which leaves the choice of scale to the conversion
// methods; angles and rates with an unset unit are taken there as degrees.
NodeHeightEstimation::FloatInput NodeHeightEstimation::floatInput(const std::string& name, float reset,
                                                                  PhysicalUnit::UNIT unit)
{
    FloatInput input(unit == PhysicalUnit::UNSET ? new NodeInputManagerFloat(reset, m_stateManagement)
                                                 : new NodeInputManagerFloat(reset, unit, m_stateManagement));
    // An infinite inertial value would stay in the filter's states for good.
    input->registerInput(name, OnChange, FilterOutNonFinite, Warning, Warning);
    return input;
}

// Returns null for an empty name, which tells getTimestamp() to use the clock instead.
NodeHeightEstimation::TimeInput NodeHeightEstimation::registerTimestampInput(const std::string& name)
{
    if (name.empty())
        return nullptr;
    TimeInput input(new NodeInputManagerTimespec(timespec{0, 0}, m_stateManagement));
    input->registerInput(name, OnChange, Warning);
    return input;
}

// Inertial and altimeter samples each come through here, and the filter measures an altimeter's
// time from the last inertial sample. Mapped timestamps must therefore share one time base with
// each other, and with the monotonic clock if one of the two kinds has none.
timespec NodeHeightEstimation::getTimestamp(const TimeInput& input)
{
    if (input)
        return input->getValue();
    timespec now;
    Utils::now_monotonic(&now);
    return now;
}

// Expects settings that readSettings() accepted. The filter keeps its options constant, so the
// sensors and output points are registered in a local copy first and the filter is created from it
// afterwards.
void NodeHeightEstimation::build(const Settings& s)
{
    m_period = s.period;
    m_periodUs = s.periodUs;
    m_isUseHeaveSpeed = s.isUseHeaveSpeed;
    m_isDynamicEulerStd = s.isDynamicEulerStd;

    // The creation order of the inputs and checks decides which reason the
    // node shows.
    Inputs& in = m_inputs;
    in.roll = floatInput(s.roll, 0, PhysicalUnit::UNSET);
    in.pitch = floatInput(s.pitch, 0, PhysicalUnit::UNSET);
    in.rotRateX = floatInput(s.rotRate[0], 0, PhysicalUnit::UNSET);
    in.rotRateY = floatInput(s.rotRate[1], 0, PhysicalUnit::UNSET);
    in.rotRateZ = floatInput(s.rotRate[2], 0, PhysicalUnit::UNSET);
    // Only the inputs of the selected kind are created. The others stay null, which onImuInput()
    // tests before it uses them.
    if (m_isUseHeaveSpeed) {
        in.heaveSpeed = floatInput(s.heaveSpeed, 0, PhysicalUnit::METERS_PER_SECOND);
    } else {
        in.accX = floatInput(s.acc[0], 0, PhysicalUnit::METERS_PER_SQUARE_SECOND);
        in.accY = floatInput(s.acc[1], 0, PhysicalUnit::METERS_PER_SQUARE_SECOND);
        in.accZ = floatInput(s.acc[2], 0, PhysicalUnit::METERS_PER_SQUARE_SECOND);
    }
    in.insTimestamp = registerTimestampInput(s.insTimestamp);
    if (m_isDynamicEulerStd) {
        in.rollStd = floatInput(s.rollStd, 1, PhysicalUnit::UNSET);
        in.pitchStd = floatInput(s.pitchStd, 1, PhysicalUnit::UNSET);
    } else {
        m_rollStd = s.rollStdValue;
        m_pitchStd = s.pitchStdValue;
    }

    HeightEstimation::Options options = s.options;
    PredefValues fuseOrders;
    fuseOrders.add("Ignore", int32_t(HeightEstimation::Ignore));
    fuseOrders.add("Revise", int32_t(HeightEstimation::Revise));
    fuseOrders.add("Force", int32_t(HeightEstimation::Force));
    // Any other order acts as Revise (the second entry), and is stored so.
    fuseOrders.fallback = 1;
    // The input and the filter's sensor are added in the same pass, so that one index serves both.
    // onHeightInput() relies on this.
    for (size_t k = 0; k < s.sensors.size(); ++k) {
        const Settings::Sensor& sensor = s.sensors[k];
        Inputs::HeightSensorInput input;
        input.height.reset(new NodeInputManagerFloat(1, m_stateManagement));
        input.height->registerInput(sensor.name, OnInput, Pass, Warning, None);
        input.timestamp = registerTimestampInput(sensor.tsName);
        input.fuseOrder.reset(new NodeInputManagerInt(int(HeightEstimation::Revise), m_stateManagement));
        input.fuseOrder->registerInput("FuseOrder", OnChange, None);
        input.fuseOrder->registerUcData(this, "FuseOrderAlti" + std::to_string(k + 1), true, 0, 2, 1, fuseOrders,
                                        OnChange);
        in.heightSensors.push_back(std::move(input));
        options.registerHeightSensor(sensor.pos, sensor.std, sensor.enable);
    }
    // The names are stored in the order in which the points are registered, so that writeOutputs()
    // can ask the filter for point k and publish it under name k.
    for (const Settings::Output& output : s.outputs) {
        m_mapping.heightOut.push_back(output.hName);
        m_mapping.heightDotOut.push_back(output.vName);
        options.registerHeightOutput(output.pos);
    }

    // Naming a variable here creates it with its unit, before the first update gives it a value.
    for (size_t k = 0; k < m_mapping.heightOut.size(); ++k) {
        m_nodeData[0][m_mapping.heightOut[k]].setUnit(PhysicalUnit::METERS);
        m_nodeData[0][m_mapping.heightDotOut[k]].setUnit(PhysicalUnit::METERS_PER_SECOND);
    }
    for (const Output1Var& v : OUTPUT1_VARS)
        m_nodeData[1][v.name].setUnit(v.unit);

    m_heightEst.reset(new HeightEstimation(options));

    m_checks.heaveSpeedGoodUnit = m_stateManagement.newStateCheck();
    m_checks.accGoodUnit = m_stateManagement.newStateCheck();
    m_checks.heightGoodUnit = m_stateManagement.newStateCheck();
    m_checks.heightSensorMeasAccepted = m_stateManagement.newStateCheck();
    m_checks.pitchRollGoodUnit = m_stateManagement.newStateCheck();
    m_checks.rotRateGoodUnit = m_stateManagement.newStateCheck();
    m_checks.updateStepIsFine = m_stateManagement.newStateCheck();
    m_checks.imuMeasReceived = m_stateManagement.newStateCheck();
}

// A node that is disabled or in ERROR gets no timer, so nothing paces update() for it. The timer
// is only created here; onStart() starts it.
bool NodeHeightEstimation::connect()
{
    if (!disabled() && getState() != ERROR && m_heightEst)
        m_timer.create("Timer-" + getName(), m_periodUs, &lockedTimerStep<NodeHeightEstimation, &NodeHeightEstimation::update>,
                       this);
    return Node::connect();
}

// The base class starts before the timer and onStop() goes the other way round, so timer steps
// fall within the time the base class is running.
void NodeHeightEstimation::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeHeightEstimation::onStop()
{
    m_timer.stop();
    Node::onStop();
}

// Applies the fuse orders chosen on the dashboard. The node's mutex is taken because
// onHeightInput() writes and reads the same values.
void NodeHeightEstimation::onCycleTick()
{
    MutexLock lock(m_nodeMutex);
    for (Inputs::HeightSensorInput& sensor : m_inputs.heightSensors)
        sensor.fuseOrder->setFromDashboard();
}

// Routes by input number. With two altimeters, inputs 1 and 2 go to sensors 0 and 1, and input 3
// is ignored.
void NodeHeightEstimation::onInput(const NodeData* data, uint8_t input, uint8_t)
{
    if (!m_heightEst || !data)
        return;
    if (input == 0)
        onImuInput(data);
    else if (size_t(input) <= m_inputs.heightSensors.size())
        onHeightInput(data, size_t(input) - 1);
}

// Raises the check only; the next inertial sample clears it in onImuInput().
void NodeHeightEstimation::unitNotHandled(StateCheck& check, const char* name)
{
    check.setState(ERROR, std::string("Unit of input ") + name + " is not handled.", false);
}

// Returns the value in the filter's unit: unchanged if it already has the accepted unit,
// multiplied by `factor` for a listed one. Thus 90° becomes 1.5708 rad and 2 g becomes 19.6 m/s².
// With any other unit the check goes to ERROR and the number comes back unscaled. One factor
// serves the whole list, so the listed units must all share the same scale.
double NodeHeightEstimation::converted(const FloatInput& input, const char* name, StateCheck& check,
                                       PhysicalUnit::UNIT accepted,
                                       std::initializer_list<PhysicalUnit::UNIT> convertedUnits, double factor)
{
    const double v = double(input->getValue());
    const PhysicalUnit::UNIT unit = input->getUnit();
    if (unit == accepted)
        return v;
    for (PhysicalUnit::UNIT c : convertedUnits)
        if (unit == c)
            return v * factor;
    unitNotHandled(check, name);
    return v;
}

// Also used for the standard deviations of the angles, which works because the conversion is a
// pure scale without an offset.
double NodeHeightEstimation::angle(const FloatInput& input, const char* name)
{
    return converted(input, name, *m_checks.pitchRollGoodUnit, PhysicalUnit::RADIANS,
                     {PhysicalUnit::UNSET, PhysicalUnit::ANGULAR_DEGREES, PhysicalUnit::ANGULAR_DEGREES_180,
                      PhysicalUnit::ANGULAR_DEGREES_360},
                     DEG_TO_RAD);
}

double NodeHeightEstimation::rotationRate(const FloatInput& input, const char* name)
{
    return converted(input, name, *m_checks.rotRateGoodUnit, PhysicalUnit::RADIANS_PER_SECOND,
                     {PhysicalUnit::UNSET, PhysicalUnit::ANGULAR_DEGREES_PER_SECOND}, DEG_TO_RAD);
}

// An unset unit is not in the list, so here it raises the check, whereas angles and rates take it
// as degrees.
double NodeHeightEstimation::acceleration(const FloatInput& input, const char* name)
{
    return converted(input, name, *m_checks.accGoodUnit, PhysicalUnit::METERS_PER_SQUARE_SECOND,
                     {PhysicalUnit::GRAVITY_ACCELERATION}, double(HeightEstimation::GRAVITY));
}

// No other unit is converted, so the list is empty and the factor has no effect.
double NodeHeightEstimation::heaveSpeed(const FloatInput& input)
{
    return converted(input, "HeaveSpeed", *m_checks.heaveSpeedGoodUnit, PhysicalUnit::METERS_PER_SECOND, {}, 1);
}

// Takes one inertial sample in a fixed order: store the received values, clear the unit checks,
// convert, then hand everything to the filter in one call. The filter gathers the samples until
// the timer's next update() propagates over them.
void NodeHeightEstimation::onImuInput(const NodeData* data)
{
    Inputs& in = m_inputs;
    for (const FloatInput* f : {&in.heaveSpeed, &in.accX, &in.accY, &in.accZ, &in.roll, &in.pitch, &in.rotRateX,
                                &in.rotRateY, &in.rotRateZ, &in.rollStd, &in.pitchStd})
        if (*f)
            (*f)->setFromInput(data);
    if (in.insTimestamp)
        in.insTimestamp->setFromInput(data);

    // Cleared before the conversions, which can only raise these checks. Clearing them afterwards
    // would hide an error of this very sample, and not clearing them would keep an old one after
    // the unit was put right.
    for (const auto& check : {m_checks.pitchRollGoodUnit, m_checks.rotRateGoodUnit, m_checks.heightGoodUnit,
                              m_checks.heaveSpeedGoodUnit, m_checks.accGoodUnit})
        check->setState(OPERATIONAL, std::string(), false);

    const double roll = angle(in.roll, "Heel");
    const double pitch = angle(in.pitch, "Trim");
    const double rotRate[3] = {rotationRate(in.rotRateX, "RotRateX"), rotationRate(in.rotRateY, "RotRateY"),
                               rotationRate(in.rotRateZ, "RotRateZ")};
    // The configured deviations apply unless the node is set to read them with each sample.
    double rollStd = double(m_rollStd);
    double pitchStd = double(m_pitchStd);
    if (m_isDynamicEulerStd) {
        rollStd = angle(in.rollStd, "HeelStd");
        pitchStd = angle(in.pitchStd, "TrimStd");
    }
    const timespec timestamp = getTimestamp(in.insTimestamp);
    if (m_isUseHeaveSpeed) {
        m_heightEst->addHeaveMeas(heaveSpeed(in.heaveSpeed), roll, rollStd, pitch, pitchStd, rotRate, timestamp);
    } else {
        const double acc[3] = {acceleration(in.accX, "AccX"), acceleration(in.accY, "AccY"),
                               acceleration(in.accZ, "AccZ")};
        m_heightEst->addImuMeas(acc, roll, rollStd, pitch, pitchStd, rotRate, timestamp);
    }
}

// The fuse order is handled before the test for a new height, so a message that carries an order
// but no height still changes how later heights are fused.
void NodeHeightEstimation::onHeightInput(const NodeData* data, size_t sensor)
{
    Inputs::HeightSensorInput& in = m_inputs.heightSensors[sensor];
    in.height->setFromInput(data);
    if (in.timestamp)
        in.timestamp->setFromInput(data);
    // Any order but Ignore (0) and Force (2) acts as Revise, and is taken as
    // Revise before it reaches the dashboard: its pick list would show, and
    // the next cycle apply, the nearest order (Force for anything above 2).
    const NodeDataValue& received = data->get("FuseOrder");
    // Compared as a number before any truncation: 0 and 2 are kept, while 1, 2.5 and 7 all become
    // Revise.
    if (received.isScalar()) {
        const double v = received.asDouble();
        in.fuseOrder->setManually(v == HeightEstimation::Ignore || v == HeightEstimation::Force
                                      ? int(v)
                                      : int(HeightEstimation::Revise));
    }
    // Maps the stored integer to the enumeration, with Revise for anything unexpected, so the
    // filter receives one of its three orders.
    HeightEstimation::FuseOrder order = HeightEstimation::Revise;
    switch (in.fuseOrder->getValue()) {
    case HeightEstimation::Ignore:
        order = HeightEstimation::Ignore;
        break;
    case HeightEstimation::Force:
        order = HeightEstimation::Force;
        break;
    default:
        break;
    }
    if (!in.height->isNew())
        return;
    const double height = double(in.height->getValue());
    const timespec timestamp = getTimestamp(in.timestamp);
    // Required by the call but not used afterwards: writeOutputs() reads the sensor's running
    // statistics from the filter instead.
    bool isValid = false;
    double chi2Dev = 0;
    m_heightEst->addHeightMeas(int(sensor), height, timestamp, order, isValid, chi2Dev);
}

// One timer step. The propagation comes first because the checks use its two results and the
// outputs must show the propagated state.
void NodeHeightEstimation::update()
{
    bool isImuMeasReceived = false;
    bool isTimeStepOk = false;
    m_heightEst->update(isImuMeasReceived, isTimeStepOk);

    if (isTimeStepOk)
        m_checks.updateStepIsFine->setState(OPERATIONAL, std::string(), false);
    else
        m_checks.updateStepIsFine->setState(ERROR, "Timestep between acceleration measurements is too large.", false);

    if (isImuMeasReceived) {
        m_countImuMiss = 0;
        m_checks.imuMeasReceived->setState(OPERATIONAL, std::string(), false);
    } else {
        // The counter stops at 255; wrapping round to 0 would clear the error while the inertial
        // data is still missing. It counts misses in a row, since one received sample resets it.
        // With a limit of 3, the fourth miss in a row would raise the error.
        if (m_countImuMiss < UINT8_MAX)
            ++m_countImuMiss;
        if (m_countImuMiss > m_maxImuMiss)
            m_checks.imuMeasReceived->setState(ERROR, "No IMU measurement received on input since last update",
                                               false);
        else
            m_checks.imuMeasReceived->setState(OPERATIONAL, std::string(), false);
    }

    // Must come before the node's state is updated, because it also sets the check on the
    // altimeters' invalid ratios.
    writeOutputs();
    // The state before the sends: whoever sees the outputs sees the state of this update.
    m_stateManagement.updateNodeState(this);
    send(&m_nodeData[0], 0);
    send(&m_nodeData[1], 1);
}

void NodeHeightEstimation::writeOutputs()
{
    const HeightEstimation& f = *m_heightEst;
    NodeData& out0 = m_nodeData[0];
    NodeData& out1 = m_nodeData[1];

    // Both outputs carry the time of the last inertial sample, not that of the timer step, so the
    // timestamp stands still while no inertial data arrives.
    timespec ts;
    f.getTimestamp(ts);
    out0["Timestamp"] = ts;
    out1["Timestamp"] = ts;

    for (size_t k = 0; k < m_mapping.heightOut.size(); ++k) {
        double height, heightDot;
        f.getHeightOutput(int(k), height, heightDot);
        out0[m_mapping.heightOut[k]] = height;
        out0[m_mapping.heightDotOut[k]] = heightDot;
    }

    // Filled by position to match OUTPUT1_VARS. The getter of the water states returns the slopes
    // before the deviations, whereas the table has the heave deviations first; hence the separate
    // slope variables.
    double v[OUTPUT1_COUNT];
    f.getBoatStates(v[0], v[1], v[2], v[3]);
    f.getBoatRelStates(v[4], v[5], v[6], v[7]);
    double slopeX, slopeY, slopeXStd, slopeYStd;
    f.getWaterStates(v[8], v[9], slopeX, slopeY, v[10], v[11], slopeXStd, slopeYStd);
    // The slope along X is published with the sign of the boat's own trim.
    v[12] = -slopeX * RAD_TO_DEG;
    v[13] = slopeY * RAD_TO_DEG;
    // The deviations keep their sign although the slope along X is negated: 0.04 gives 2.29°.
    v[14] = slopeXStd * RAD_TO_DEG;
    v[15] = slopeYStd * RAD_TO_DEG;
    f.getSensorStates(v[16], v[17]);
    for (size_t i = 0; i < OUTPUT1_COUNT; ++i)
        out1[OUTPUT1_VARS[i].name] = v[i];

    // Cleared before the loop, so the warning lasts only while at least one enabled sensor is
    // above the limit.
    m_checks.heightSensorMeasAccepted->setState(OPERATIONAL, std::string(), false);
    // Sensors are numbered from 1 in names and messages, matching their node input, and from 0 in
    // the filter. Their variables are not in OUTPUT1_VARS, so they first appear on output 1 with
    // the first update.
    for (int n = 1; n <= f.getNumberOfHeightSensors(); ++n) {
        bool isEnabled = false;
        double invalidRatio = 0, chi2Dev = 0;
        uint32_t nMeas = 0;
        f.getHeightSensorStatus(n - 1, isEnabled, invalidRatio, nMeas, chi2Dev);
        char name[64];
        snprintf(name, sizeof name, "HeightSensor%u_InvalidRatio", unsigned(n));
        out1[name] = invalidRatio;
        snprintf(name, sizeof name, "HeightSensor%u_Chi2Dev", unsigned(n));
        out1[name] = chi2Dev;
        // A sensor that is not enabled still has its ratio published, but does not put the node in
        // WARNING.
        if (invalidRatio > m_invalidRatioWarning && isEnabled)
            m_checks.heightSensorMeasAccepted->setState(
                WARNING, "Sensor #" + std::to_string(n) + " has a high invalidity ratio.", false);
    }
}
