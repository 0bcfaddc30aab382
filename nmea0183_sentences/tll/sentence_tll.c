/* TLL: target latitude and longitude. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps a target's position by table. Latitude uses fields 1 and 2 and longitude 3 and 4, the value
   first and its hemisphere letter second, both rules naming the same member. */
#define R nmea_tll_s
static const nmea_field_rule RULES[] = {
    NMEA_INTEGER(0, R, target_number),
    NMEA_POSITION(1, R, target_latitude),
    NMEA_SOUTH(2, R, target_latitude),
    NMEA_POSITION(3, R, target_longitude),
    NMEA_WEST(4, R, target_longitude),
    NMEA_TEXT(5, R, target_name),
    NMEA_TEXT(6, R, time),
    NMEA_CHAR(7, R, target_status),
    NMEA_CHAR(8, R, target_reference),
};
static const nmea_sentence_kind KIND = { "TLL", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
