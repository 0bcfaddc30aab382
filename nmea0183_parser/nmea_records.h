/*
 * NMEA 0183 sentence records. Every record starts with the header nmea_s;
 * the fields of its sentence follow. Texts are NUL-terminated arrays; char*
 * fields are NUL-terminated texts owned by the record, or NULL when the
 * sentence has none; doubles are NaN when the field was empty; latitudes and
 * longitudes are signed decimal degrees (south and west negative).
 */
#ifndef NMEA0183_PARSER_NMEA_RECORDS_H
#define NMEA0183_PARSER_NMEA_RECORDS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Only declared here, so users of the records cannot look inside; nmea_plugin.h defines the part
   that plug-ins see. */
typedef struct nmea_parser_s nmea_parser_s;

/* Common start of the records. A caller compares `prefix`, then casts the pointer to the matching
   type, so `base` has to stay the first member of each of them. Host and plug-ins are built
   separately and share these layouts: after a change of a field, its size or its order, rebuild
   both, and the callers too. */
typedef struct nmea_s {
    /* nmea_free finds the kind and the text storage through this pointer, so a caller must leave
       it unchanged. */
    nmea_parser_s* parser; /* the host's object behind this record */
    int errors;            /* 0 when the sentence was accepted */
    /* Points into the host's object and ends with the record. The talker is gone here: "GPGGA" and
       "GNGGA" both give "GGA", so the letters in a type name such as nmea_gpgga_s do not limit the
       talker. */
    const char* prefix;    /* sentence id without talker: "GGA", "PGOEX" */
} nmea_s;

/* ---- records filled by the sentence plug-ins ---- */

typedef struct nmea_pgoex_s {
    /* Consists of doubles after the header, so NaN can mark a missing value in every data field. */
    nmea_s base;
    double latitude, longitude, altitude, altitudePort, altitudeStbd, heading, roll, pitch, cog, sog,
        verticalVel, rotXV1, rotXV2, rotXV3, accXV1, accXV2, accXV3, twd, twa, tws, awa, aws, leeExt,
        leeRake, leeRFlap, cenExt, cenTab, cenFlap, cenRFlap, rudder;
} nmea_pgoex_s;

/* Has no header of its own, as it is a member of the union in nmea_pixse_s; the same goes for the
   two groups after it. */
typedef struct nmea_pixse_subgp1_s {
    /* Ten characters and the terminator, enough for "hhmmss.sss". Other records use the same size
       for their times. */
    char time[11];
    double latitude, longitude, range_to_bottom, altitude, east_speed, north_speed, vertical_speed,
        speed_through_water, heading_true, roll, pitch, xv1_long_velocity, xv2_trans_velocity;
    char ins_algo_status_1[9];
    char ins_algo_status_2[9];
} nmea_pixse_subgp1_s;

typedef struct nmea_pixse_subgp2_s {
    double lat_std_dev, long_std_dev, r_to_b_std_dev, depth_std_dev, e_speed_std_dev, n_speed_std_dev,
        v_speed_std_dev, s_th_w_std_dev, heading_std_dev, roll_std_dev, pitch_std_dev,
        xv1_long_vel_std_dev, xv2_trans_vel_std_dev;
} nmea_pixse_subgp2_s;

typedef struct nmea_pixse_subgp3_s {
    double heading_rate, roll_rate, pitch_rate, xv1_long_acc, xv2_trans_acc, xv3_vert_acc;
} nmea_pixse_subgp3_s;

typedef struct nmea_pixse_s {
    nmea_s base;
    char subgp[7]; /* "SUBGP1", "SUBGP2" or "SUBGP3": tells which group of data is filled */
    /* The three groups share the same memory. Read `subgp` first: taking subgp2 from a SUBGP1
       record would interpret the bytes of its time text as a double. */
    union {
        nmea_pixse_subgp1_s subgp1;
        nmea_pixse_subgp2_s subgp2;
        nmea_pixse_subgp3_s subgp3;
    } data;
} nmea_pixse_s;

/* The numbers are those stored in the integer status fields of nmea_psbgb_s, so they must not be
   renumbered. */
typedef enum nmea_psbgb_utcStatus_type {
    NMEA_PSBGB_TYPE_UTC_INVALID = 0,
    NMEA_PSBGB_TYPE_UTC_VALID_AND_PPS_SYNC = 1,
    NMEA_PSBGB_TYPE_UTC_VALID_AND_PPS_NOT_SYNC = 2,
    NMEA_PSBGB_TYPE_UTC_UNKNOWN_AND_PPS_SYNC = 3,
    NMEA_PSBGB_TYPE_UTC_UNKNOWN_AND_PPS_NOT_SYNC = 4
} nmea_psbgb_utcStatus_type;

typedef enum nmea_psbgb_headingRollPitchStatus_type {
    NMEA_PSBGB_TYPE_HDG_INVALID = 0,
    NMEA_PSBGB_TYPE_HDG_OPTIMAL_ACCURACY = 1,
    NMEA_PSBGB_TYPE_HDG_DEGRADED_ACURACY = 2
} nmea_psbgb_headingRollPitchStatus_type;

typedef enum nmea_psbgb_heaveStatus_type {
    NMEA_PSBGB_TYPE_HEAVE_INVALID = 0,
    NMEA_PSBGB_TYPE_HEAVE_VALID_AND_VELOCITY_AIDED = 1,
    NMEA_PSBGB_TYPE_HEAVE_VALID_STANDALONE = 2
} nmea_psbgb_heaveStatus_type;

typedef enum nmea_psbgb_velocityStatus_type {
    NMEA_PSBGB_TYPE_SPD_INVALID = 0,
    NMEA_PSBGB_TYPE_SPD_VALID_AND_VELOCITY_AIDED = 1,
    NMEA_PSBGB_TYPE_SPD_VALID_STANDALONE = 2
} nmea_psbgb_velocityStatus_type;

/* The status fields hold the enumerations above as 32-bit integers, whatever the device sends. */
typedef struct nmea_psbgb_s {
    nmea_s base;
    /* A single character without terminator, unlike the two-byte texts elsewhere; it cannot be
       passed on as a string. */
    char version;
    char time[11];
    int32_t utcStatus;
    double roll, pitch, heading, rollStd, pitchStd, headingStd;
    int32_t rollPitchStatus;
    int32_t headingStatus;
    double heave, heaveStd;
    int32_t heaveStatus;
    double rollRate, pitchRate, yawRate, velocityX, velocityY, velocityZ, velocityStd;
    int32_t velocityStatus;
} nmea_psbgb_s;

/* The enumerators carry no prefix, so a file that includes this header cannot define names such as
   CURRENT, SWITCH or VOLUME again in the same scope. Their values are compiled into the plug-ins. */
typedef enum NMEA_XDR_TRANDUCER_TYPE {
    TYPE_UNDEF = 0,
    TEMPERATURE = 1,
    ANGULAR_DISPLACEMENT = 2,
    LINEAR_DISPLACEMENT = 3,
    FREQUENCY = 4,
    FORCE = 5,
    PRESSURE = 6,
    FLOW_RATE = 7,
    TACHOMETER = 8,
    HUMIDITY = 9,
    VOLUME = 10,
    GENERIC = 11,
    CURRENT = 12,
    VOLTAGE = 13,
    SWITCH = 14,
    SALINITY = 15,
    CUSTOM = 16
} NMEA_XDR_TRANDUCER_TYPE;

typedef enum NMEA_XDR_TRANSDUCER_UNIT {
    UNIT_UNDEF = 0,
    DEGREES_CELSIUS = 1,
    ANGULAR_DEGREES = 2,
    METERS = 3,
    HERTZ = 4,
    NEWTON = 5,
    BAR = 6,
    PASCAL = 7,
    LITERS_PER_SECOND = 8,
    RPM = 9,
    PERCENT = 10,
    CUBIC_METER = 11,
    AMPERES = 12,
    VOLTS = 13,
    PPT = 14
} NMEA_XDR_TRANSDUCER_UNIT;

/* Fixes the size of nmea_iixdr_s. The count beside the array is 8 bits wide, so a limit above 255
   would need a wider type there as well. */
#define NMEA_XDR_MAX_TRANSDUCERS 32

typedef struct NMEA_XDR_TRANSDUCER {
    NMEA_XDR_TRANDUCER_TYPE type;
    char id[64]; /* at most 63 characters, always terminated */
    double value;
    NMEA_XDR_TRANSDUCER_UNIT unit;
} NMEA_XDR_TRANSDUCER;

typedef struct nmea_iixdr_s {
    nmea_s base;
    /* Tells how many entries of `transducers`, from index 0, are in use. The array is part of the
       record, so nothing in it is released separately. */
    uint8_t nbTransducers;
    NMEA_XDR_TRANSDUCER transducers[NMEA_XDR_MAX_TRANSDUCERS];
} nmea_iixdr_s;

typedef struct nmea_gpgga_s {
    nmea_s base;
    char time[11];
    double latitude, longitude;
    int quality; /* -1 when not received */
    int n_satellites;
    double horizontal_dilution, altitude;
    /* One plain character, not a terminated text. */
    char altitude_unit;
    double geoidal;
    char geoidal_unit;
    double age;
    int id;
} nmea_gpgga_s;

typedef struct nmea_gprmc_s {
    nmea_s base;
    char status[2];
    /* Longitude is declared before latitude here, the other way round than in nmea_gpgga_s. Use
       the names and avoid positional initialisers. */
    double longitude, latitude, speed, courseTrue, courseMag;
    /* The sign is opposite to nmea_hdg_s, where east counts as positive; convert before mixing the
       two. */
    double variation; /* east negative */
    char mode[2];
    char navStatus[2];
    /* Time and date are separate texts: six characters fit into `date`, as in "ddmmyy", and both
       are needed for a full timestamp. */
    char utctime[11];
    char date[7];
} nmea_gprmc_s;

typedef struct nmea_rmb_s {
    nmea_s base;
    char dataStatus[2];
    double crossTrackErr;
    /* Gives the side that goes with crossTrackErr, so the two have to be read together. */
    char dirToSteer[2];
    /* Points into the text storage of the record and is NULL when the sentence has no such field;
       test it before use, and copy the text if it must outlive nmea_free. */
    char* origWaypointId;
    char* destWaypointId;
    double destWpLat, destWpLong, rangeToDest, bearingToDest, destClosingVel;
    char arrivalStatus[2];
    char mode[2];
} nmea_rmb_s;

typedef struct nmea_mob_s {
    nmea_s base;
    int emitterId;
    char status[2];
    /* Activation and position have times of their own, so the position may be from another moment
       than the alarm. */
    char activationTime[11];
    int positionSource;
    char positionDate[7];
    char positionTime[11];
    double latitude, longitude, courseTrue, speed;
    /* An MMSI has nine digits; the largest, 999999999, fits a 32-bit int. */
    int vesselMmsi;
    int batteryStatus;
} nmea_mob_s;

typedef struct nmea_indyn_s {
    nmea_s base;
    double latitude, longitude, altitude, headind, roll, pitch, yawrate, rollrate, pitchrate, xv1speed;
} nmea_indyn_s;

typedef struct nmea_prdm_s {
    nmea_s base;
    int instance;
    double targetAngle, feedbackAngle, feedbackVolt;
    int pwm;
    int intTemperature;
    double voltage, current, meanPower;
} nmea_prdm_s;

typedef struct nmea_prdc_s {
    nmea_s base;
    int ctrlMode;
    double rkRudPtT, rkRudMhT, rkDagbdT, rkRudStT;
    int gain;
    int overshot;
    double heelTarg, trimTarg;
} nmea_prdc_s;

typedef struct nmea_vbw_s {
    nmea_s base;
    double longWaterSpeed, transWaterSpeed;
    /* Each pair or single value of speeds is followed by its own status, so one group can be valid
       while another is not. */
    char statusWaterSpeed[2];
    double longGroundSpeed, transGroundSpeed;
    char statusGroundSpeed[2];
    double sternTransWaterSpeed;
    char statusSternWaterSpeed[2];
    double sternTransGroundSpeed;
    char statusSternGroundSpeed[2];
} nmea_vbw_s;

typedef struct nmea_ttm_s {
    nmea_s base;
    int target_number;
    double target_distance, target_bearing;
    /* The bearing and the course each have their own type character, so one can be relative while
       the other is true. */
    char bearing_type[2];
    double target_speed, target_course;
    char course_type[2];
    double dcpa, tcpa;
    char units[2];
    /* Twenty characters and the terminator. */
    char target_name[21];
    char target_status[2];
    char target_reference[2];
    char time[11];
    char acquisition_type[2];
} nmea_ttm_s;

typedef struct nmea_psbgi_s {
    nmea_s base;
    /* The time is a number here and not a text: 01:00:10 is 3610. */
    double secondsSinceMidnight, gyroX, gyroY, gyroZ, accelX, accelY, accelZ;
} nmea_psbgi_s;

typedef struct nmea_psxn_s {
    nmea_s base;
    /* Comes from the sentence and is separate from `errors` in the header, which the host sets to
       0. */
    bool error;
    double pitch, roll, heading, pitch_speed, roll_speed, heading_speed;
} nmea_psxn_s;

typedef struct nmea_tll_s {
    nmea_s base;
    int target_number;
    double target_latitude, target_longitude;
    char target_name[21];
    char time[11];
    char target_status[2];
    char target_reference[2];
} nmea_tll_s;

typedef struct nmea_gpgll_s {
    nmea_s base;
    double latitude, longitude;
    char time[11];
    char status[2];
    char mode[2];
} nmea_gpgll_s;

typedef struct nmea_penon_s {
    nmea_s base;
    int sentenceid;
    char id[10]; /* up to 10 characters, terminated only when shorter: read it bounded by 10 */
    int tempCorrectedData;
    double batVolts, temp;
    int tempCoeff1, tempCoeff2, rawData;
} nmea_penon_s;

typedef struct nmea_iivwr_s {
    nmea_s base;
    double angle;
    /* A bool has no state for "not received", so look at the angle for NaN before relying on the
       side. */
    bool starboard;
    double speed_kts, speed_ms, speed_kph;
} nmea_iivwr_s;

typedef struct nmea_hdg_s {
    nmea_s base;
    double heading, deviation;
    bool dev_direction; /* true: east, a positive deviation */
    double variation;
    bool var_direction; /* true: east, a positive variation */
} nmea_hdg_s;

typedef struct nmea_vlw_s {
    nmea_s base;
    double totalWaterDistance, waterDistance, totalGroundDistance, groundDistance;
} nmea_vlw_s;

typedef struct nmea_iimwv_s {
    nmea_s base;
    double angle;
    char reference[2];
    double speed;
    /* The number in `speed` means nothing without this unit; nothing in the record gives it in a
       fixed one. */
    char speed_unit[2];
    bool data_valid;
} nmea_iimwv_s;

typedef struct nmea_phtro_s {
    nmea_s base;
    double pitch;
    /* Carries the direction of the pitch, as roll_port_down does for the roll. Neither flag can
       show that its field was missing. */
    bool pitch_bow_up;
    double roll;
    bool roll_port_down;
} nmea_phtro_s;

typedef struct nmea_phrot_s {
    nmea_s base;
    double rollSpeed;
    bool nmea0183;
    char status[2];
    double pitchSpeed, headingSpeed;
} nmea_phrot_s;

typedef struct nmea_gpzda_s {
    nmea_s base;
    char time[11];
    /* Day, month and year are texts of at most 2, 2 and 4 characters and need converting before
       any arithmetic. */
    char day[3];
    char month[3];
    char year[5];
    char localHours[3];
    char localMinutes[3];
} nmea_gpzda_s;

typedef struct nmea_vdr_s {
    nmea_s base;
    double dir_deg, dir_mag, speed;
} nmea_vdr_s;

typedef struct nmea_vdm_s {
    nmea_s base;
    /* A long AIS message is spread over n_sentences sentences, of which this is number i_sentence.
       The host keeps nothing between calls, so joining the parts is up to the caller. */
    int n_sentences;
    int i_sentence;
    int msg_id; /* -1 when not received */
    char ais_channel[2];
    char* msg;
    /* Number of padding bits at the end of `msg`, to be dropped when its six-bit characters are
       unpacked. */
    int nb_fill_bits;
} nmea_vdm_s;

typedef struct nmea_xte_s {
    nmea_s base;
    char status1[2];
    char status2[2];
    double magCrossTrackErr;
    /* The error itself is only a magnitude; this character tells the side. */
    char dirToSteer[2];
    char mode[2];
} nmea_xte_s;

typedef struct nmea_pcbt_s {
    nmea_s base;
    int instance, productId, commCBIT, appCBIT;
} nmea_pcbt_s;

typedef struct nmea_lwy_s {
    nmea_s base;
    /* Check this before using `leeway`; nmea_vmnla_s has a status text for the purpose instead. */
    bool valid;
    double leeway;
} nmea_lwy_s;

typedef struct nmea_vmnla_s {
    nmea_s base;
    double leeway;
    char status[2];
} nmea_vmnla_s;

typedef struct nmea_ztg_s {
    nmea_s base;
    char time[11];
    /* A duration, although it is stored like the time of day above it. */
    char timeToGo[11];
    char* destWaypointId;
} nmea_ztg_s;

typedef struct nmea_hehdt_s {
    nmea_s base;
    double heading;
} nmea_hehdt_s;

typedef struct nmea_tlb_s {
    nmea_s base;
    int target_number;
    /* Holds up to 20 characters, the same room as the target names in nmea_ttm_s and nmea_tll_s. */
    char target_label[21];
} nmea_tlb_s;

typedef struct nmea_ptxt_s {
    nmea_s base;
    char* msg;
} nmea_ptxt_s;

/* ---- records filled by the host itself ---- */

typedef struct nmea_bwc_s {
    nmea_s base;
    char time[11];
    double latitude, longitude, bearingTrue, bearingMag, distance;
    char* waypointId;
    char mode[2];
} nmea_bwc_s;

typedef struct nmea_dbt_s {
    nmea_s base;
    /* One depth in three units: 10 fathoms are 60 feet or 18.288 metres. Test the field in the
       wanted unit for NaN, as the sentence may leave some of them empty. */
    double depthFeet, depthMeters, depthFathoms;
} nmea_dbt_s;

typedef struct nmea_dpt_s {
    nmea_s base;
    double depth, offset, range;
} nmea_dpt_s;

typedef struct nmea_hchdm_s {
    nmea_s base;
    /* Magnetic heading, whereas the HDT sentence gives the true one. nmea_hehdt_s has the same
       layout, so only `prefix` tells such records apart. */
    double heading;
} nmea_hchdm_s;

typedef struct nmea_osd_s {
    nmea_s base;
    double heading;
    char heading_status[2];
    double vessel_course;
    char course_reference[2];
    double vessel_speed;
    char speed_reference[2];
    double vessel_set, vessel_drift;
    char speed_unit[2];
} nmea_osd_s;

typedef struct nmea_phlin_s {
    nmea_s base;
    double surge, sway, heave;
} nmea_phlin_s;

typedef struct nmea_phspd_s {
    nmea_s base;
    double surge_speed, sway_speed, heave_speed;
} nmea_phspd_s;

/* KALVO is a whole address without a leading 'P'. It is found because the host tries the full
   address before it strips two characters, which would leave "LVO". */
typedef struct nmea_kalvo_s {
    nmea_s base;
    double altitude, signalStrength, timestamp;
} nmea_kalvo_s;

typedef struct nmea_prdid_s {
    nmea_s base;
    double trim, heel, heading;
} nmea_prdid_s;

/* VDO has the fields of VDM, so one routine can read both; the header's prefix shows which
   sentence it was. Changing nmea_vdm_s changes the record of the host's own VDO parser too. */
typedef nmea_vdm_s nmea_vdo_s;

typedef struct nmea_gpvtg_s {
    nmea_s base;
    /* The speed appears in two units, 10 knots being 18.52 km/h, and either one may be NaN by
       itself. */
    double courseTrue, courseMagnetic, speedKnots, speedKmh;
    char mode[2];
} nmea_gpvtg_s;

typedef struct nmea_vhw_s {
    nmea_s base;
    double headingTrue, headingMag, speedKn, speedKmh;
} nmea_vhw_s;

#ifdef __cplusplus
}
#endif

#endif
