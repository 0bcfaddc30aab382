#include "nodes/simulcan/ThreadSimulcan.h"

#include "Application.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "utils/Utils.h"

#include <linux/can.h>

#include <cstring>

namespace {

// Steps 16 to 21 of the list; steps 0 to 15 are 0x050 + k. After the last
// step the list goes on from step 1.
const uint32_t TAIL_IDS[] = {0x079, 0x07A, 0x07B, 0x07C, 0x07F, 0x083};
constexpr uint8_t HEAD_STEPS = 16;
constexpr uint8_t STEPS = HEAD_STEPS + sizeof TAIL_IDS / sizeof TAIL_IDS[0];

can_frame testFrame(uint32_t id)
{
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    cf.can_id = id;
    cf.can_dlc = 8;
    for (uint8_t i = 0; i < 8; ++i)
        cf.data[i] = i;
    return cf;
}

} // namespace

ThreadSimulcan::ThreadSimulcan(ThreadedNode* owner, const std::string& name)
    : Companion(owner), Thread(name, true, PRIORITY)
{
}

uint32_t ThreadSimulcan::identifier(uint8_t k, uint8_t& next)
{
    k %= STEPS;
    next = k + 1 < STEPS ? k + 1 : 1;
    return k < HEAD_STEPS ? 0x050u + k : TAIL_IDS[k - HEAD_STEPS];
}

void ThreadSimulcan::exec()
{
    NodeData* data = getData();
    if (!data || !m_pOwner)
        return;
    (*data)["can"] = testFrame(0x050);
    timespec next;
    Utils::now_monotonic(&next);
    Utils::addUsec(&next, PERIOD_US);
    setState(NodeBase::OPERATIONAL, "", false);
    uint8_t k = 0;
    while (!Application::theEnd() && !isStopped()) {
        Utils::monotonicSleepUntil(&next);
        if (Application::theEnd() || isStopped())
            break;
        // Absolute deadlines: a late turn shortens the next wait, the rate does not drift.
        Utils::addUsec(&next, PERIOD_US);
        (*data)["can"] = testFrame(identifier(k, k));
        m_pOwner->onCompanionSend(data);
    }
}
