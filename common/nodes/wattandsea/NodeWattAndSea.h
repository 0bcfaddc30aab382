#pragma once
// "wattandsea": decodes the binary frames of Watt&Sea generators (hydro and
// wind generators with their converter and pitch servo) received as opaque
// byte chunks from a port node, in one of three protocols ("protocol"):
//   - default: every chunk is one numbered frame (0 to 8); frame 0 starts a
//     new set, and once all nine have come both outputs are sent, then again
//     after each later frame 1 to 8;
//   - "Aero-v2": a stream of frames FF FF FD, reserved, device, length L
//     (little-endian), 0x55, ..., CRC-16/UMTS (little-endian) over the bytes
//     before it; size L + 7. Converter frames (device 0) go to output 0,
//     servo frames (device 1) to output 1;
//   - "Hydro": every chunk is one frame with a 16-bit sum of its bytes,
//     types 0x01 (output 0) and 0x12 (output 1).
// Outputs carry no "KLV_TS".

#include "nodes/Node.h"
#include "nodes/stream/ByteStreamFrame.h"

#include <memory>

class NodeWattAndSea : public Node
{
public:
    enum WSProto : uint8_t { AERO = 0, AEROV2 = 1, HYDRO = 2 };

    static constexpr uint8_t FRAME_ID_MIN = 0;
    static constexpr uint8_t FRAME_ID_MAX = 8;
    static constexpr size_t INPUT_BUFFER_SIZE = 20480;
    static constexpr size_t MAX_LENGTH = 64;
    static constexpr uint16_t ALL_FRAMES = 0x1FF;

    struct AeroData {
        uint16_t done;
        uint16_t SOU_FHydroUS, SOU_VHydroUS;
        uint8_t SOU_CdeHydroUC;
        uint16_t SOU_PBusTheoriqueUS, SOU_VBusUS, SOU_IBusUS;
        uint8_t SOU_SourceActiveUC;
        uint16_t SOU_PBusUS, SOU_VInDCUS;
        uint8_t SOU_CdePanneauUC;
        uint16_t CHA_ConsigneVbusUS, SOU_DispersionPBusUS, CHA_PWMFIn1US, CHA_PWMFOut1US, CHA_PWMMonOut1US,
            CHA_VMonOut1US, CHA_PWMFIn2US, CHA_PWMFOut2US, CHA_PWMMonOut2US, CHA_VMonOut2US, CHA_VChargeBatt1US,
            CHA_VChargeBatt2US, CHA_IChargeBatt1US, CHA_IChargeBatt2US;
        uint8_t CHA_SignauxSRVOUC, SOU_TypeBatterieUC;
        uint16_t SYS_TBoitierUS, SYS_Calib14US, SYS_Calib34US, CHA_VChargeUS, CHA_VDebutChargeUS,
            CHA_CompteurChargeUS;
        uint8_t CHA_CdeChargeurUC, CHA_ChargeMonitorUC, DEF_DefautUC0, DEF_DefautUC1, DEF_DefautUC2, DEF_DefautUC3,
            DEF_DefautUC4, DEF_DefautUC5, COM_EtatLEDChargeUC, DEF_DefautAlarmeLedUC;
    };
    struct AeroV2Data {
        uint16_t generatorVoltage, batteryVoltage, batteryCurrent, rpm;
        uint8_t batteryDefault, chargeState, alarm;
        uint16_t current;
        int32_t velocity;
        uint16_t position, voltage;
        uint8_t temperature;
    };
    struct HydroData {
        uint16_t generatorVoltage, outVoltage, outCurrent, convInternalTemp, generator1Speed, generator2Speed,
            pressure, modeAuto, pitch, active;
    };

    explicit NodeWattAndSea(const Json::Value& value);
    ~NodeWattAndSea() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // One chunk through the protocol's decoder; false when it was dropped
    // (the state is then left as it is).
    bool decodeChunk(const uint8_t* chunk, size_t length);
    // Stores one "Aero-v2" chunk and decodes the complete frames.
    void pushDecodeAeroV2(const char* chunk, size_t length);
    // One "Aero-v2" frame of `size` bytes (its first MAX_LENGTH bytes at most
    // at `frame`); nothing happens unless size and CRC fit the device.
    void decodeConverter(const uint8_t* frame, size_t size);
    void decodeServo(const uint8_t* frame, size_t size);

    // CRC-16/UMTS: polynomial 0x8005, initial value 0, not reflected.
    static uint16_t crc16(const uint8_t* bytes, size_t count);
    // The "Aero-v2" frame rule.
    static ByteStreamFrame::Cut cutAeroV2(const uint8_t* bytes, size_t avail);

    WSProto protocol() const { return m_protocol; }
    ByteStreamFrame* frame() { return m_frame.get(); }

private:
    bool decodeAero(const uint8_t* chunk, size_t length);
    bool decodeHydro(const uint8_t* chunk, size_t length);
    void sendAero();

    AeroData m_aeroData{};
    AeroV2Data m_aeroV2Data{};
    HydroData m_hydroData{};
    WSProto m_protocol = AERO;
    bool m_revisionOk = false;
    std::unique_ptr<ByteStreamFrame> m_frame; // "Aero-v2" only
};
