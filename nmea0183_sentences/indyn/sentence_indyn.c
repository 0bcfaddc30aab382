/* INDYN: position, attitude, rates and surge speed of an inertial unit. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the INDYN fields onto nmea_indyn_s. Latitude and longitude are read as plain signed
   numbers, with no split into degrees and minutes and no hemisphere letter, and every member is
   NaN until read. */
#define R nmea_indyn_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, latitude), NMEA_NUMBER(1, R, longitude), NMEA_NUMBER(2, R, altitude),
    NMEA_NUMBER(3, R, headind),  NMEA_NUMBER(4, R, roll),      NMEA_NUMBER(5, R, pitch),
    NMEA_NUMBER(6, R, yawrate),  NMEA_NUMBER(7, R, rollrate),  NMEA_NUMBER(8, R, pitchrate),
    NMEA_NUMBER(9, R, xv1speed),
};
static const nmea_sentence_kind KIND = { "INDYN", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
