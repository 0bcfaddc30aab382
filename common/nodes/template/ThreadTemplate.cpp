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
const UnitValue UNIT_VALUES[] = {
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

void ThreadTemplate::declareValues(NodeData& data)
{
    data["angle360"] = 0.0f;
    data["angle360"].setUnit(PhysicalUnit::ANGULAR_DEGREES_360);
    data["angle180"] = 0.0f;
    data["angle180"].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
    for (int i = 0; i <= NUMBERED_VALUES; ++i) {
        data[numbered("testFloat", i)] = float(i) * 0.5f;
        data[numbered("testInteger", i)] = int32_t(i);
        data[numbered("testString", i)] = "test " + std::to_string(i);
    }
    data["boolean true"] = true;
    data["boolean false"] = false;
    data["boolean toggling"] = false;
    for (const UnitValue& u : UNIT_VALUES) {
        data[u.name] = u.first;
        data[u.name].setUnit(u.unit);
    }
}

void ThreadTemplate::updateValues(NodeData& data, uint32_t turn)
{
    data["angle360"] = float(turn % 360);
    data["angle180"] = float(int32_t(turn % 360) - 180);
    for (int i = 0; i <= NUMBERED_VALUES; ++i) {
        data[numbered("testFloat", i)] = float(i) * 0.5f + std::sin(float(turn) / 100.0f);
        data[numbered("testInteger", i)] = int32_t(i + int32_t(turn % 1000));
    }
    if (turn % 3 == 0)
        data["boolean toggling"] = (turn / 3) % 2 == 1;
    if (turn % 20 == 0) {
        for (int i = 0; i <= NUMBERED_VALUES; ++i)
            data[numbered("testString", i)] = "test " + std::to_string(i) + " #" + std::to_string(turn / 20);
        for (const UnitValue& u : UNIT_VALUES)
            data[u.name] = u.first * (1.0f + 0.1f * std::sin(float(turn) / 200.0f));
    }
}

void ThreadTemplate::exec()
{
    NodeData* data = getData();
    ThreadedNode* owner = m_pOwner;
    if (!data || !owner)
        return;
    declareValues(*data);
    timespec next;
    Utils::now_monotonic(&next);
    for (uint32_t turn = 0; !Application::theEnd() && !isStopped(); ++turn) {
        // Each deadline from the previous one: no drift.
        Utils::addMsec(&next, PERIOD_MS);
        Utils::monotonicSleepUntil(&next);
        if (Application::theEnd() || isStopped())
            break;
        updateValues(*data, turn);
        setState(NodeBase::OPERATIONAL);
        owner->onCompanionSend(data);
    }
}
