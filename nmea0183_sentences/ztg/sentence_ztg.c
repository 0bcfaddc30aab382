/* ZTG: UTC and time to go to the destination waypoint. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

#define R nmea_ztg_s
static const nmea_field_rule RULES[] = {
    NMEA_TEXT(0, R, time),
    NMEA_TEXT(1, R, timeToGo),
    NMEA_POINTER(2, R, destWaypointId),
};
static const nmea_sentence_kind KIND = { "ZTG", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
