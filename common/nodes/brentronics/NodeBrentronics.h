#pragma once
// "brentronics": one Brentronics smart battery on a CAN bus of 29-bit J1939
// identifiers. Speaking from source address 0x40, the node asks for address
// claims until a battery shows itself (PGN 0xFED0 or 0xFFC0), confirms that
// candidate by its serial number (register 28 against "serialnbr"), then
// polls the firmware and the Smart Battery Data registers one per 200 ms,
// a round of 27 acts (5.4 s). Requests leave on output 0 for a "canbus out"
// node; answers come from a "canbus in" node (without "addts": the first
// value of every message must be the frame) and each one of the battery is
// published on output 1.

#include "nodes/Node.h"

#include <cstdint>

struct can_frame;

class NodeBrentronics : public Node
{
public:
    static constexpr uint8_t LOCAL_ADDR = 0x40;
    static constexpr uint8_t NO_ADDR = 0xFF;
    static constexpr uint8_t OUTPUT_CAN = 0;
    static constexpr uint8_t OUTPUT_STATUS = 1;
    static constexpr uint8_t ROUND_ACTS = 27;

    // Register codes of the Smart Battery Data Specification (0: firmware).
    enum Code : uint8_t {
        CODE_Firmware = 0,
        CODE_AtRate = 4,
        CODE_AtRateTimeToFull = 5,
        CODE_AtRateTimeToEmpty = 6,
        CODE_AtRateOK = 7,
        CODE_Temperature = 8,
        CODE_Voltage = 9,
        CODE_Current = 10,
        CODE_AvgCurrent = 11,
        CODE_MaxError = 12,
        CODE_RelStateOfCharge = 13,
        CODE_AbsStateOfCharge = 14,
        CODE_RemainingCapacity = 15,
        CODE_FullChargeCapacity = 16,
        CODE_RunTimeToEmpty = 17,
        CODE_AvgTimeToEmpty = 18,
        CODE_AvgTimeToFull = 19,
        CODE_ChargingCurrent = 20,
        CODE_ChargingVoltage = 21,
        CODE_BatteryStatus = 22,
        CODE_CycleCount = 23,
        CODE_DesignCapacity = 24,
        CODE_DesignVoltage = 25,
        CODE_SpecificationInfo = 26,
        CODE_ManufactureDate = 27,
        CODE_SerialNumber = 28,
        CODE_ManufacturerName = 32,
        CODE_DeviceName = 33,
    };

    explicit NodeBrentronics(const Json::Value& value);
    ~NodeBrentronics() override;

    void onCycleTick() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // The register polled at poll state `state` (4 to 26); -1 for the others.
    static int codeOfState(uint8_t state);
    // The PDU fields of an identifier: bits 8 to 24 (destination or group,
    // PDU format, data page).
    static uint32_t pduFields(uint32_t id) { return (id >> 8) & 0x1FFFF; }
    // True for an answer frame: PDU format 0xEF addressed to us, or PDU
    // format 0xFE on data page 0.
    static bool isAnswer(uint32_t id);

private:
    void act();
    void sendFrame(uint32_t id, const uint8_t (&data)[8]);
    void sendAddressClaimRequest();
    void sendFirmwareRequest(uint8_t address);
    void sendRegisterRequest(uint8_t address, uint8_t code);
    void decode(const can_frame& frame);
    void decodeSerial(const can_frame& frame);

    bool m_onceStatus = false;
    uint8_t m_cycleCount = 0;
    uint8_t m_state = 0;
    uint8_t m_battAddrTemp = NO_ADDR;
    uint8_t m_battAddr = NO_ADDR;
    uint16_t m_serialNbr = 0;
    bool m_decodeFirmwareVersion = false;
    bool m_decodeManufactureDate = false;
    bool m_decodeDesignCapacity = false;
    bool m_decodeDesignVoltage = false;
};
