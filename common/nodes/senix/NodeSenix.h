#pragma once
// "senix": the distance measured by a Senix ultrasonic sensor, read from its
// ASCII output (opaque chunks from a serial port node). A sentence is five
// decimal digits, the count, then a carriage return; a piece of any other
// length before a carriage return is dropped. The distance is the count
// times the sensor model's scale ("sensorType"), NaN for a count of 0, sent
// on output 0 as "outputName" with "KLV_TS" when the chunks were dated.
//
// With "addStatus", "status" (1 in the optimal range, 3 in the extreme range,
// 7 outside it or NaN) and the dashboard icon "state_icon" (lime, orange,
// red; dimgray before the first sentence) go with it; both are written only
// when the status changes.

#include "nodes/Node.h"
#include "nodes/stream/ByteStreamFrame.h"

#include <cstdint>
#include <memory>
#include <string>

class NodeSenix : public Node
{
public:
    using TimeStampElt = ByteStreamFrame::TimeStampElt;

    static constexpr size_t INPUT_BUFFER_SIZE = 20480;
    static constexpr size_t MSG_LENGTH = 6; // five characters and the carriage return
    static constexpr const char* BAD_SENSOR = "Configuration error: Bad sensor type";

    // A sensor model's scale and ranges, in single precision.
    struct SensorModel {
        const char* name;
        float scale;     // metres per count
        float minRange;  // extreme and optimal minimum
        float maxOptim;
        float maxExtrem;
    };
    // The known models; null for another name.
    static const SensorModel* model(const std::string& name);

    // The icon text of a status (0, 1, 3 or 7).
    static const char* iconText(uint8_t status);

    explicit NodeSenix(const Json::Value& value);
    ~NodeSenix() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Stores one chunk and decodes its complete sentences.
    void decodeSenix(const char* bytes, size_t length, const timespec* time);
    // Decodes the five characters of one sentence and sends output 0.
    bool decodeOneSenixSentence(const char* sentence, const TimeStampElt& time);

private:
    std::unique_ptr<ByteStreamFrame> m_frame; // none when the node cannot decode
    std::string m_outName;
    bool m_addStatus = false;
    float m_scaleFactor = 0.0f;
    float m_minExtremRange = 0.0f;
    float m_minOptimRange = 0.0f;
    float m_maxOptimRange = 0.0f;
    float m_maxExtremRange = 0.0f;
    uint8_t m_status = 0;
    unsigned m_decoded = 0; // sentences decoded in the current pass
};
