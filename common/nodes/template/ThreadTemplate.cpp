/*
 * Produces a stream of changing test values on a thread of its own. exec() calls declareValues()
 * once to create the entries in the data and keep pointers to them, then at each deadline lets
 * updateValues() work out the contents from the turn number and hands the data to the owner.
 * Because the turn number is the only input, a given turn writes the same values in each run.
 */
#include "nodes/template/ThreadTemplate.h"

#include "Application.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "utils/Utils.h"

#include <cmath>

namespace {

std::string numbered(const char* base, int i)
{
    return i == 0 ? std::string(base) : std::string(base) + std::to_string(i);
}

// Values named after their unit, each with that unit.
struct UnitValue {
    const char* name;
    PhysicalUnit::UNIT unit;
    float first;
};
const UnitValue UNIT_TABLE[] = {
    {"knots", PhysicalUnit::NAUTICAL_KNOTS, 6.5f},
    {"meters", PhysicalUnit::METERS, 12.0f},
    {"radians", PhysicalUnit::RADIANS, 0.5f},
    {"bar", PhysicalUnit::BAR, 1.013f},
    {"pascal", PhysicalUnit::PASCAL, 101325.0f},
    {"rpm", PhysicalUnit::RPM, 1800.0f},
    {"celsius", PhysicalUnit::CELSIUS, 18.5f},
    {"hertz", PhysicalUnit::HERTZ, 50.0f},
    {"volts", PhysicalUnit::VOLTS, 12.6f},
    {"amperes", PhysicalUnit::AMPERES, 3.2f},
    {"watt", PhysicalUnit::WATT, 40.0f},
    {"milliseconds", PhysicalUnit::MILLISECONDS, 10.0f},
};

} // namespace

ThreadTemplate::ThreadTemplate(ThreadedNode* owner, const std::string& name)
    : Companion(owner), Thread(name, true, PRIORITY, STACK_SIZE)
{
}

// declareValues() and updateValues() walk the table and Values::units up to UNIT_VALUES, so a row
// added or removed needs the constant changed too.
static_assert(sizeof(UNIT_TABLE) / sizeof(UNIT_TABLE[0]) == ThreadTemplate::UNIT_VALUES, "unit values");

// The pointers lead into data, so its entries must stay in place as long as the result is used.
// The two constant booleans have no pointer because updateValues() doesn't touch them.
ThreadTemplate::Values ThreadTemplate::declareValues(NodeData& data)
{
    Values v;
    v.angle360 = &data["angle360"];
    *v.angle360 = 0.0f;
    v.angle360->setUnit(PhysicalUnit::ANGULAR_DEGREES_360);
    v.angle180 = &data["angle180"];
    *v.angle180 = 0.0f;
    v.angle180->setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
    for (int i = 0; i <= NUMBERED_VALUES; ++i) {
        v.testFloat[i] = &data[numbered("testFloat", i)];
        *v.testFloat[i] = float(i) * 0.5f;
        v.testInteger[i] = &data[numbered("testInteger", i)];
        *v.testInteger[i] = int32_t(i);
        v.testString[i] = &data[numbered("testString", i)];
        *v.testString[i] = "test " + std::to_string(i);
    }
    data["boolean true"] = true;
    data["boolean false"] = false;
    v.toggling = &data["boolean toggling"];
    *v.toggling = false;
    for (int u = 0; u < UNIT_VALUES; ++u) {
        v.units[u] = &data[UNIT_TABLE[u].name];
        *v.units[u] = UNIT_TABLE[u].first;
        v.units[u]->setUnit(UNIT_TABLE[u].unit);
    }
    return v;
}

// At turn 725, 725 % 360 = 5 gives angle360 = 5 and angle180 = 5 - 180 = -175; the cast to a
// signed type comes before the subtraction, which would otherwise wrap below zero.
void ThreadTemplate::updateValues(const Values& v, uint32_t turn)
{
    *v.angle360 = float(turn % 360);
    *v.angle180 = float(int32_t(turn % 360) - 180);
    const float wave = std::sin(float(turn) / 100.0f);
    for (int i = 0; i <= NUMBERED_VALUES; ++i) {
        *v.testFloat[i] = float(i) * 0.5f + wave;
        *v.testInteger[i] = int32_t(i + int32_t(turn % 1000));
    }
    // Flips every third turn: true at turn 3, false at turn 6, so every 30 ms at the 10 ms period.
    if (turn % 3 == 0)
        *v.toggling = (turn / 3) % 2 == 1;
    if (turn % 20 == 0) {
        for (int i = 0; i <= NUMBERED_VALUES; ++i)
            *v.testString[i] = "test " + std::to_string(i) + " #" + std::to_string(turn / 20);
        // swell stays between 0.9 and 1.1, so the 50 Hz value moves between 45 and 55.
        const float swell = 1.0f + 0.1f * std::sin(float(turn) / 200.0f);
        for (int u = 0; u < UNIT_VALUES; ++u)
            *v.units[u] = UNIT_TABLE[u].first * swell;
    }
}

void ThreadTemplate::exec()
{
    NodeData* data = getData();
    ThreadedNode* owner = m_pOwner;
    if (!data || !owner)
        return;
    const Values values = declareValues(*data);
    timespec next;
    Utils::now_monotonic(&next);
    for (uint32_t turn = 0; !Application::theEnd() && !isStopped(); ++turn) {
        // Each deadline from the previous one: no drift.
        Utils::addMsec(&next, PERIOD_MS);
        Utils::monotonicSleepUntil(&next);
        if (Application::theEnd() || isStopped())
            break;
        updateValues(values, turn);
        setState(NodeBase::OPERATIONAL);
        owner->onCompanionSend(data);
    }
}
