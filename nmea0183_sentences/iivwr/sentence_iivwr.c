/* VWR: relative wind speed and angle, off the bow to port or starboard. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

#define R nmea_iivwr_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, angle),
    NMEA_NOT_STARTS_WITH(1, R, starboard, "L"),
    NMEA_NUMBER(2, R, speed_kts),
    NMEA_NUMBER(4, R, speed_ms),
    NMEA_NUMBER(6, R, speed_kph),
};
static const nmea_sentence_kind KIND = { "VWR", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
