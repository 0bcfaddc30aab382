/* VBW: dual ground and water speed. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps water and ground speeds by table. A status letter follows the speeds it qualifies: field 2
   covers 0 and 1, field 5 covers 3 and 4, while 7 and 9 cover one stern speed each. */
#define R nmea_vbw_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, longWaterSpeed),
    NMEA_NUMBER(1, R, transWaterSpeed),
    NMEA_CHAR(2, R, statusWaterSpeed),
    NMEA_NUMBER(3, R, longGroundSpeed),
    NMEA_NUMBER(4, R, transGroundSpeed),
    NMEA_CHAR(5, R, statusGroundSpeed),
    NMEA_NUMBER(6, R, sternTransWaterSpeed),
    NMEA_CHAR(7, R, statusSternWaterSpeed),
    NMEA_NUMBER(8, R, sternTransGroundSpeed),
    NMEA_CHAR(9, R, statusSternGroundSpeed),
};
static const nmea_sentence_kind KIND = { "VBW", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
