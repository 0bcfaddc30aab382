/* GLL: geographic position. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the GLL fields onto nmea_gpgll_s; the letters at indexes 1 and 3 set the sign of the
   coordinate stored just before them. */
#define R nmea_gpgll_s
static const nmea_field_rule RULES[] = {
    NMEA_POSITION(0, R, latitude),
    NMEA_SOUTH(1, R, latitude),
    NMEA_POSITION(2, R, longitude),
    NMEA_WEST(3, R, longitude),
    NMEA_TEXT(4, R, time),
    NMEA_CHAR(5, R, status),
    NMEA_CHAR(6, R, mode),
};
static const nmea_sentence_kind KIND = { "GLL", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
