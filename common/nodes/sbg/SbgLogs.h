#pragma once
// The SBG binary protocol as the "sbg" node reads it: the frame layout, its
// CRC, and the payloads of the logs it decodes (class 0, little-endian).
//
// Frame: 0xFF 0x5A, message id, message class, payload length N (uint16),
// N payload bytes, CRC (uint16, low byte first) and the end byte 0x33. The
// CRC runs over id, class, length and payload: CRC-16 with the reflected
// polynomial 0x8408, initial value 0 and no final inversion.

#include <cstddef>
#include <cstdint>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "SBG payloads are read as little-endian records"
#endif

namespace Sbg {

constexpr uint8_t SYNC1 = 0xFF;
constexpr uint8_t SYNC2 = 0x5A;
constexpr uint8_t ETX = 0x33;
constexpr size_t HEAD_SIZE = 6;    // sync, id, class, length
constexpr size_t FRAME_EXTRA = 9;  // head, CRC and end byte around the payload
// The protocol's largest payload: a longer length field is no frame.
constexpr size_t MAX_PAYLOAD = 4086;
constexpr size_t MAX_LENGTH = 4096;

// CRC of the frame of `payloadLength` bytes of payload starting at `frame`.
uint16_t frameCrc(const uint8_t* frame, size_t payloadLength);

#pragma pack(push, 1)
struct sbg_ecom_log_status_t {
    uint32_t time_stamp;
    uint16_t general_status;
    uint16_t reserved1;
    uint32_t com_status;
    uint32_t aiding_status;
    uint32_t reserved2;
    uint16_t reserved3;
    uint32_t up_time;
};
struct sbg_ecom_log_utc_t {
    uint32_t time_stamp;
    uint16_t clock_status;
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t min;
    uint8_t sec;
    uint32_t nanosec;
    uint32_t gps_tow;
};
struct sbg_ecom_log_imu_data_t {
    uint32_t time_stamp;
    uint16_t imu_status;
    float accel[3];
    float gyro[3];
    float temp;
    float delta_vel[3];
    float delta_angle[3];
};
struct sbg_ecom_log_ekf_euler_t {
    uint32_t time_stamp;
    float roll;
    float pitch;
    float yaw;
    float roll_acc;
    float pitch_acc;
    float yaw_acc;
    uint32_t solution_status;
};
struct sbg_ecom_log_ekf_nav_t {
    uint32_t time_stamp;
    float velocity[3];
    float velocity_acc[3];
    double latitude;
    double longitude;
    double altitude;
    float undulation;
    float latitude_acc;
    float longitude_acc;
    float altitude_acc;
    uint32_t solution_status;
};
struct sbg_ecom_log_ship_motion_t {
    uint32_t time_stamp;
    float heave_period;
    float surge;
    float sway;
    float heave;
    float accel[3];
    float vel[3];
    uint16_t heave_status;
};
struct sbg_ecom_log_gps1_vel_t {
    uint32_t time_stamp;
    uint32_t gps_vel_status;
    uint32_t gps_tow;
    float vel[3];
    float vel_acc[3];
    float course;
    float course_acc;
};
struct sbg_ecom_log_gps1_pos_t {
    uint32_t time_stamp;
    uint32_t gps_pos_status;
    uint32_t gps_tow;
    double latitude;
    double longitude;
    double altitude;
    float undulation;
    float pos_accu[3];
    uint8_t num_sv_used;
    uint16_t base_station_id;
    uint16_t diff_age;
};
struct sbg_ecom_log_gps1_hdt_t {
    uint32_t time_stamp;
    uint16_t gps_hdt_status;
    uint32_t gps_tow;
    float true_heading;
    float true_heading_accu;
    float pitch;
    float pitch_accu;
    float baseline;
};
#pragma pack(pop)

static_assert(sizeof(sbg_ecom_log_status_t) == 26, "status log");
static_assert(sizeof(sbg_ecom_log_utc_t) == 21, "UTC log");
static_assert(sizeof(sbg_ecom_log_imu_data_t) == 58, "IMU log");
static_assert(sizeof(sbg_ecom_log_ekf_euler_t) == 32, "Euler log");
static_assert(sizeof(sbg_ecom_log_ekf_nav_t) == 72, "navigation log");
static_assert(sizeof(sbg_ecom_log_ship_motion_t) == 46, "ship motion log");
static_assert(sizeof(sbg_ecom_log_gps1_vel_t) == 44, "GNSS velocity log");
static_assert(sizeof(sbg_ecom_log_gps1_pos_t) == 57, "GNSS position log");
static_assert(sizeof(sbg_ecom_log_gps1_hdt_t) == 30, "GNSS heading log");

// Payload length of a heading log that carries the baseline.
constexpr size_t HDT_WITH_BASELINE = 30;
constexpr size_t HDT_MIN_LENGTH = 26;

} // namespace Sbg
