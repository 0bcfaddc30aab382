/* PSBGI: time of day, rotation rates and accelerations of an inertial unit. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps inertial data by table, with a custom rule that turns the time text of field 0 into seconds
   of the day. */
#define R nmea_psbgi_s

static void secondsSinceMidnight(void* record, char* text)
{
    nmea_time_to_seconds_day(text, &((R*)record)->secondsSinceMidnight);
}

static const nmea_field_rule RULES[] = {
    NMEA_CUSTOM(0, R, secondsSinceMidnight, secondsSinceMidnight),
    NMEA_NUMBER(1, R, gyroX),
    NMEA_NUMBER(2, R, gyroY),
    NMEA_NUMBER(3, R, gyroZ),
    NMEA_NUMBER(4, R, accelX),
    NMEA_NUMBER(5, R, accelY),
    NMEA_NUMBER(6, R, accelZ),
};
/* Starts the time as NaN, since a zero would read as midnight when the field brings no value. */
static const nmea_default DEFAULTS[] = { NMEA_DEFAULT_NAN_OF(R, secondsSinceMidnight) };
static const nmea_sentence_kind KIND = { "PSBGI", sizeof(R), RULES, NMEA_COUNT(RULES), DEFAULTS, NMEA_COUNT(DEFAULTS), NULL };
NMEA_SENTENCE_PLUGIN(KIND)
