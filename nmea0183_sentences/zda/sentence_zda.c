/* ZDA: time and date. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps time, date and local zone offset by table, keeping all six as text, so leading zeros such
   as "06" are not lost. */
#define R nmea_gpzda_s
static const nmea_field_rule RULES[] = {
    NMEA_TEXT(0, R, time),
    NMEA_TEXT(1, R, day),
    NMEA_TEXT(2, R, month),
    NMEA_TEXT(3, R, year),
    NMEA_TEXT(4, R, localHours),
    NMEA_TEXT(5, R, localMinutes),
};
static const nmea_sentence_kind KIND = { "ZDA", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
