#pragma once
// The KVH packets as the "kvh" node reads them (little-endian).
//
// Packet: header LRC (the two's complement of the sum of the next four
// bytes), packet id, payload length L, CRC-16/CCITT-FALSE of the payload
// (low byte first; 0xFFFF for an empty payload), then L payload bytes.

#include <cstddef>
#include <cstdint>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "KVH payloads are read as little-endian records"
#endif

namespace Kvh {

constexpr size_t HEADER_SIZE = 5;
constexpr size_t KVH_MAX_LENGTH = 260;

inline uint8_t calculate_header_lrc(const uint8_t* header4)
{
    return uint8_t(-(header4[0] + header4[1] + header4[2] + header4[3]));
}

#pragma pack(push, 1)
struct system_state_packet_t {
    uint16_t system_status;
    uint16_t filter_status;
    uint32_t unix_time_seconds;
    uint32_t microseconds;
    double latitude;
    double longitude;
    double height;
    float velocity[3];
    float body_acceleration[3];
    float g_force;
    float orientation[3];
    float angular_velocity[3];
    float standard_deviation[3];
};
struct raw_sensors_packet_t {
    float accelerometers[3];
    float gyroscopes[3];
    float magnetometers[3];
    float imu_temperature;
    float pressure;
    float pressure_temperature;
};
struct body_velocity_packet_t {
    float velocity[3];
};
struct external_body_velocity_packet_t {
    float velocity[3];
    float standard_deviation[3];
};
struct external_heading_packet_t {
    float heading;
    float standard_deviation;
};
struct heave_packet_t {
    float heave_point_1;
    float heave_point_2;
    float heave_point_3;
    float heave_point_4;
};
struct north_seeking_status_packet_t {
    uint16_t north_seeking_status;
    uint16_t reserved;
    uint8_t quadrant_data_collection_progress[4];
    float current_rotation_angle;
    float current_gyroscope_bias_solution[3];
    float current_gyroscope_bias_solution_error;
};
struct automotive_packet_t {
    float virtual_odometer_distance;
    float slip_angle;
    float velocity[2];
    float distance_standard_deviation;
    uint32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(system_state_packet_t) == 100, "system state");
static_assert(sizeof(raw_sensors_packet_t) == 48, "raw sensors");
static_assert(sizeof(body_velocity_packet_t) == 12, "body velocity");
static_assert(sizeof(external_body_velocity_packet_t) == 24, "external body velocity");
static_assert(sizeof(external_heading_packet_t) == 8, "external heading");
static_assert(sizeof(heave_packet_t) == 16, "heave");
static_assert(sizeof(north_seeking_status_packet_t) == 28, "north seeking status");
static_assert(sizeof(automotive_packet_t) == 24, "automotive");

// External body velocity without the Y and Z deviations.
constexpr size_t EXT_BODY_VELOCITY_SHORT = 16;

} // namespace Kvh
