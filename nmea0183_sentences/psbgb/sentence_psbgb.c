/* PSBGB: attitude, heave and velocity of an inertial unit with their status. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps a long status report by table, with indexes 0 to 21 in sentence order. Status integers come
   after the values they qualify: 9 and 10 follow the angles and their deviations, 13 the heave and
   21 the velocity. Mixed rule kinds share a row, so check the kind as well as the index when
   editing. */
#define R nmea_psbgb_s
static const nmea_field_rule RULES[] = {
    NMEA_INT8(0, R, version),         NMEA_TEXT(1, R, time),         NMEA_INTEGER(2, R, utcStatus),
    NMEA_NUMBER(3, R, roll),          NMEA_NUMBER(4, R, pitch),      NMEA_NUMBER(5, R, heading),
    NMEA_NUMBER(6, R, rollStd),       NMEA_NUMBER(7, R, pitchStd),   NMEA_NUMBER(8, R, headingStd),
    NMEA_INTEGER(9, R, rollPitchStatus), NMEA_INTEGER(10, R, headingStatus), NMEA_NUMBER(11, R, heave),
    NMEA_NUMBER(12, R, heaveStd),     NMEA_INTEGER(13, R, heaveStatus), NMEA_NUMBER(14, R, rollRate),
    NMEA_NUMBER(15, R, pitchRate),    NMEA_NUMBER(16, R, yawRate),   NMEA_NUMBER(17, R, velocityX),
    NMEA_NUMBER(18, R, velocityY),    NMEA_NUMBER(19, R, velocityZ), NMEA_NUMBER(20, R, velocityStd),
    NMEA_INTEGER(21, R, velocityStatus),
};
static const nmea_sentence_kind KIND = { "PSBGB", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
