#pragma once
// "tavix": bridges the unit's values onto the CAN buses of a customer's boat.
// Interrogator strains and fibre temperatures (input 0) become the frames of
// layout RB1 or RB2 ("boat") on the high-speed output 0, and, with
// "FO_stdCAN", every "FO_divider"-th message's frames also on the standard
// output 1; the values of a port and a starboard Doppler log ("dvl", inputs
// 1 and 2) become 17 frames per side on output 1; datagrams of a UDP stream
// are cut into frames on output 1; frames of a CAN stream's identifier range
// are gathered into a block sent as "data" on output 2 when its trigger
// frame comes.
//
// Frames for outputs 0 and 1 wait in two queues owned by the node
// ("/TAVIX_QUEUE_HS_" and "/TAVIX_QUEUE_STD_" + name, 2048 frames each,
// never blocking) drained by two timers ("Timer-CanHs-", "Timer-CanStd-" +
// name) at "intFreq" frames per second each; "intFreq" 0 makes no timers.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"
#include "utils/system/Queue.h"

#include <linux/can.h>

#include <cstdint>
#include <memory>
#include <string>

class NodeTavix : public Node
{
public:
    static constexpr uint8_t TAVIX_RB1 = 1;
    static constexpr uint8_t TAVIX_RB2 = 2;
    static constexpr uint8_t INPUT_HYPERION = 0;
    static constexpr uint8_t INPUT_DISABLED = 254;
    static constexpr uint8_t OUTPUT_CAN_HS = 0;
    static constexpr uint8_t OUTPUT_CAN_STD = 1;
    static constexpr uint8_t OUTPUT_UDP = 2;
    static constexpr uint8_t MAX_STREAMS = 8;
    static constexpr size_t BLOCK_SIZE = 2048;
    static constexpr long QUEUE_MSG_SIZE = 16;
    static constexpr long QUEUE_SIZE = 2048;

    static constexpr const char* HS_FULL = "HS CAN FIFO probably full";
    static constexpr const char* STD_FULL = "Std CAN FIFO probably full";
    static constexpr const char* TOO_MANY_STREAMS = "Configuration error: more than 8 streams";

    enum TavixType : uint8_t { UDP = 0, CAN = 1, NONE = 2 };
    struct BridgeStream {
        TavixType type = NONE;
        uint16_t udpLength = 0;
        uint32_t udpToCanId = 0;
        uint32_t canFirstId = 0;
        uint32_t canLastId = 0;
        uint32_t canTriggerId = 0;
    };

    explicit NodeTavix(const Json::Value& value);
    ~NodeTavix() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    static void timerCbCanHS(void* node);
    static void timerCbCanStd(void* node);

    uint32_t hsPeriodUs() const { return m_timerHs.periodUs(); }
    uint32_t stdPeriodUs() const { return m_timerStd.periodUs(); }
    uint8_t inputDvlP() const { return m_InputDvlP; }
    uint8_t inputDvlS() const { return m_InputDvlS; }
    uint8_t inputUdp() const { return m_InputUdp; }
    uint8_t inputCan() const { return m_InputCan; }

private:
    void encodeHyperion(const NodeData& message);
    void encodeDvl(const NodeData& message, bool starboard);
    void udpToCan(const NodeData& message);
    void canToBlock(const NodeData& message);
    void queue(Queue* q, const can_frame& f, const char* fullReason);
    void drain(Queue* q, uint8_t output, bool& once);
    void readStreams(const Json::Value& value);

    bool m_FoStdCAN = false;
    bool m_Dvl = false;
    bool m_onceCanHs = false;
    bool m_onceCanStd = false;
    bool m_onceUdp = false;
    uint8_t m_boat = 0;
    uint8_t m_InputDvlP = INPUT_DISABLED;
    uint8_t m_InputDvlS = INPUT_DISABLED;
    uint8_t m_InputUdp = INPUT_DISABLED;
    uint8_t m_InputCan = INPUT_DISABLED;
    uint16_t m_intFreq = 0;
    uint16_t m_divCpt = 0;
    uint16_t m_divider = 1;
    uint8_t m_nbStreams = 0;
    BridgeStream m_stream[MAX_STREAMS];
    uint8_t m_udpFrame[MAX_STREAMS][BLOCK_SIZE];
    // Each node has its own queues: their names carry the node's name.
    std::unique_ptr<Queue> m_pQueueCanHs;
    std::unique_ptr<Queue> m_pQueueCanStd;
    OwnedTimer m_timerHs;
    OwnedTimer m_timerStd;
};
