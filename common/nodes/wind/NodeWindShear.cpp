/*
 * Turns the wind angle and direction by a fixed manual shear and sends them with the speed on
 * output 0; every second result also goes out as a pair of NMEA 0183 sentences on output 1, if the
 * node has one. Input 0 drives all of this through onWind, while inputs 1 and 2 only store
 * readings for the shear and gradient sources that ask for them. An external shear or any active
 * gradient ends in ERROR before output 0 is written.
 */
#include "nodes/wind/NodeWindShear.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/NodeSettings.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"

#include <cmath>
#include <cstdio>
#include <cstring>

CORVANE_NODE_KIND(NodeWindShear, "wind_shear");

namespace {

const char* const IN_CONSTRUCTION = "!!! In Construction, choose another source !!!";

struct GradientName {
    const char* text;
    NodeWindShear::GradientSource_t source;
};
// The deactivated gradient has no row: a text that matches none of these leaves m_gradientSource
// at its initial value.
const GradientName GRADIENTS[] = {
    {"Manual", NodeWindShear::Grad_Manual},
    {"Open sea model", NodeWindShear::Grad_Open_sea_model},
    {"Near-shore model", NodeWindShear::Grad_Near_shore_model},
    {"External measurement", NodeWindShear::Grad_External_measurement},
};

// An angle in [0, 360) printed with `decimals` decimals: one that rounds up
// to 360 is 0, and a negative zero has no sign.
void angleText(float angle, int decimals, char* buf, size_t size)
{
    // The printed text is tested, not the angle, because the rounding happens in the printing:
    // 359.996 with two decimals prints as "360.00" and is replaced by "0.00".
    snprintf(buf, size, "%.*f", decimals, double(angle));
    if (strtod(buf, nullptr) >= 360.0 || strtod(buf, nullptr) == 0.0)
        snprintf(buf, size, "%.*f", decimals, 0.0);
}

} // namespace

NodeWindShear::NodeWindShear(const Json::Value& object) : WindNode(object)
{
    // "revision" is read and ignored.
    NodeData& out = m_nodeData[0];
    out["Angle"] = 0.0f;
    out["Angle"].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
    out["Speed"] = 0.0f;
    out["Speed"].setUnit(PhysicalUnit::NAUTICAL_KNOTS);
    out["Direction"] = 0.0f;
    out["Direction"].setUnit(PhysicalUnit::ANGULAR_DEGREES_360);
    // Output 1 is optional; onWind repeats this test before it touches m_nodeData[1].
    if (getNbOutputs() > 1)
        m_nodeData[1]["Sentence"].setOpaque("", 0);
    m_angleName = TopologyFile::member(object, "Angle");
    m_speedName = TopologyFile::member(object, "Speed");
    m_directionName = TopologyFile::member(object, "Direction");
    m_altitudeName = TopologyFile::member(object, "Altitude");
    m_altitudeRatioName = TopologyFile::member(object, "AltitudeRatio");
    m_roughnessName = TopologyFile::member(object, "Roughness");
    m_windShearRateName = TopologyFile::member(object, "WindShearRate");
    const std::string shear = TopologyFile::member(object, "ShearSource");
    if (shear == "Manual")
        m_shearSource = shear_Manual;
    else if (shear == "External measurement")
        m_shearSource = shear_External_measurement;
    const std::string gradient = TopologyFile::member(object, "GradientSource");
    for (const GradientName& g : GRADIENTS)
        if (gradient == g.text)
            m_gradientSource = g.source;
    std::string error;
    // A shear that is not a number would put "nan" in every sentence.
    if (!NodeSettings::number(object, "ManWindShear", 0.0f, m_manWindShear, error)) {
        // From here on onInput drops every message, so the permanent ERROR is not replaced by a
        // later state.
        m_configured = false;
        setState(ERROR, error, true);
    }
}

NodeWindShear::~NodeWindShear() = default;

// Covers the body only, without "$" and "*", as NMEA 0183 asks: the XOR of its bytes, so "AB"
// gives 41 xor 42 = 03 in hex.
uint8_t NodeWindShear::checksum(const char* s)
{
    return Utils::lrc8(reinterpret_cast<const uint8_t*>(s), strlen(s));
}

// An angle of -30, a speed of 12.5 and a direction of 215 give the bodies
// "IIMWV,330.00,T,12.50,N,A" and "IIMWD,215.0,T,,M,12.50,N,,M". The magnetic direction and the
// speed in metres per second stay empty. Returns an empty string when a text does not fit its
// buffer.
std::string NodeWindShear::sentences(float angle, float speed, float direction)
{
    char angleField[16], directionField[16];
    angleText(MathUtils::modulo360(angle), 2, angleField, sizeof angleField);
    angleText(MathUtils::modulo360(direction), 1, directionField, sizeof directionField);
    char mwv[BODY_SIZE], mwd[BODY_SIZE], text[TEXT_SIZE];
    const int mwvLength = snprintf(mwv, sizeof mwv, "IIMWV,%s,T,%0.2f,N,A", angleField, double(speed));
    const int mwdLength = snprintf(mwd, sizeof mwd, "IIMWD,%s,T,,M,%0.2f,N,,M", directionField, double(speed));
    // snprintf returns the length the whole text needs, so a result of the buffer size or more
    // means it was cut. A cut body would still get a matching checksum and pass for a complete
    // sentence.
    if (mwvLength < 0 || size_t(mwvLength) >= sizeof mwv || mwdLength < 0 || size_t(mwdLength) >= sizeof mwd)
        return std::string();
    const int length = snprintf(text, sizeof text, "$%s*%02X\r\n$%s*%02X\r\n", mwv, checksum(mwv), mwd, checksum(mwd));
    if (length < 0 || size_t(length) >= sizeof text)
        return std::string();
    return std::string(text, size_t(length));
}

void NodeWindShear::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_configured)
        return;
    switch (input) {
    case 0:
        onWind(msg);
        break;
    case 1:
        // Altitude and ratio are only required when a gradient source is chosen; otherwise a
        // message here may lack both without an error.
        if (m_gradientSource != Grad_Deactivated &&
            readOrFail(msg, m_altitudeName, m_altitude, "!!! No Altitude data !!!"))
            readOrFail(msg, m_altitudeRatioName, m_altitudeRatio, "!!! No AltitudeRatio data !!!");
        break;
    case 2:
        // A missing shear rate leaves the switch at once, so the roughness is not read from that
        // message; handled() still runs.
        if (m_shearSource == shear_External_measurement &&
            !readOrFail(msg, m_windShearRateName, m_windShearRate, "!!! No WindShearRate data !!!"))
            break;
        if (m_gradientSource == Grad_External_measurement)
            readOrFail(msg, m_roughnessName, m_roughness, "!!! No Roughness data !!!");
        break;
    default:
        setState(ERROR, "!!! Under construction, select other settings !!!", false);
        break;
    }
    handled();
}

void NodeWindShear::onWind(const NodeData* msg)
{
    if (!readOrFail(msg, m_angleName, m_angle, "!!! No Angle data !!!") ||
        !readOrFail(msg, m_speedName, m_speed, "!!! No Speed data !!!") ||
        !readOrFail(msg, m_directionName, m_direction, "!!! No Direction data !!!"))
        return;
    // Angle and direction turn by the same amount and so stay consistent: a shear of 5 takes 178
    // to -177 and 358 to 3. Both were just read from this message, so the shear does not add up
    // from one message to the next.
    if (m_shearSource == shear_Manual) {
        m_angle = MathUtils::modulo180(m_angle + m_manWindShear);
        m_direction = MathUtils::modulo360(m_direction + m_manWindShear);
    } else if (m_shearSource == shear_External_measurement) {
        setState(ERROR, IN_CONSTRUCTION, false);
        return;
    }
    if (m_gradientSource != Grad_Deactivated) {
        setState(ERROR, IN_CONSTRUCTION, false);
        return;
    }
    NodeData& out = m_nodeData[0];
    // Wrapped here as well because without manual shear the readings arrive as sent. The sentences
    // below use these same two values, so both outputs agree.
    const float angle = MathUtils::modulo180(m_angle);
    const float direction = MathUtils::modulo360(m_direction);
    out["Angle"] = angle;
    out["Speed"] = m_speed;
    out["Direction"] = direction;
    // The state first: whoever sees the outputs sees it.
    setState(OPERATIONAL, "", false);
    sendResults();
    // Sentences on the first, third, fifth ... result, from the values just sent.
    m_flipFlop = !m_flipFlop;
    // Messages that returned early above do not toggle m_flipFlop, so the alternation counts sent
    // results, not received messages.
    if (m_flipFlop && getNbOutputs() > 1) {
        const std::string text = sentences(angle, m_speed, direction);
        if (!text.empty()) {
            m_nodeData[1]["Sentence"].setOpaque(text.data(), uint16_t(text.size()));
            send(&m_nodeData[1], 1);
        }
    }
}
