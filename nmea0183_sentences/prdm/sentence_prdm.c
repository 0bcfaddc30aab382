/* PRDM: rudder drive report; the device sends scaled integers. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps a drive report by table, where the last argument of a scaled rule is its divisor and
   differs by quantity: a raw 50 stands for 12.5 in voltage but 1 in current. */
#define R nmea_prdm_s
static const nmea_field_rule RULES[] = {
    NMEA_INTEGER(0, R, instance),
    NMEA_SCALED(1, R, targetAngle, 100),
    NMEA_SCALED(2, R, feedbackAngle, 100),
    NMEA_SCALED(3, R, feedbackVolt, 10000),
    NMEA_INTEGER(4, R, pwm),
    NMEA_INTEGER(5, R, intTemperature),
    NMEA_SCALED(6, R, voltage, 4),
    NMEA_SCALED(7, R, current, 50),
    NMEA_SCALED(8, R, meanPower, 2),
};
static const nmea_sentence_kind KIND = { "PRDM", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
