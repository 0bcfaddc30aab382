#pragma once
// "wind_processor_hr": twelve attitude, motion and wind values, named by
// settings, packed into one ASCII frame for a wind processor that wants a
// high-rate feed:
//   #WH,KL0,<yaw>,<pitch>,<roll>,<yaw rate>,<pitch rate>,<roll rate>,
//   <AWA>,<AWS>,<TWA>,<TWS>,<SOW>,<declination>*hh CR LF
// (one line), each value wrapped or clamped, then printed with two decimals
// cut (not rounded); a value never received or not a number is an empty
// field; hh is the XOR of every byte from "#" up to "*". Messages on any input
// update the values and rebuild the frame; a "Timer-" thread sends the latest
// frame as the Opaque "Frame" on output 0 every 40 ms, nothing before the
// first frame.

#include "nodes/OwnedTimer.h"
#include "nodes/wind/WindStage.h"

#include <atomic>
#include <cstdint>
#include <string>

class NodeWindProcessorHr : public WindNode
{
public:
    enum NkeWindData : uint8_t {
        YAW = 0,
        PITCH,
        ROLL,
        YAWRATE,
        PITCHRATE,
        ROLLRATE,
        AWA,
        AWS,
        TWA,
        TWS,
        SOW,
        DECLINATION,
        NB_NKE_WD,
    };
    static constexpr size_t MAX_FRAME_LENGTH = 120;
    static constexpr uint32_t PERIOD_US = 40000;
    static constexpr const char* HEADER = "#WH,KL0,";

    explicit NodeWindProcessorHr(const Json::Value& object);
    ~NodeWindProcessorHr() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    static void timerCallback(void* arg);

    // The field text of value `index` (after its treatment): two decimals
    // cut, empty for a value that is not a number.
    static std::string fieldText(NkeWindData index, float value);
    // Timer calls so far (any thread).
    uint64_t ticks() const { return m_ticks.load(std::memory_order_acquire); }
    bool hasTimer() const { return m_timer.exists(); }

private:
    void rebuildFrame();
    void tick();

    std::string nkeWDName[NB_NKE_WD];
    std::string nkeWindData[NB_NKE_WD];
    char m_frame[MAX_FRAME_LENGTH + 1];
    uint8_t m_frameLength = 0;
    bool m_frameInitialized = false;
    OwnedTimer m_timer;
    std::atomic<uint64_t> m_ticks{0};
};
