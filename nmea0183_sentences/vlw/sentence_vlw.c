/* VLW: distance travelled through water and over ground. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps four distances by table from the even fields 0 to 6; the odd fields between them have no
   rule, so they are not stored. */
#define R nmea_vlw_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, totalWaterDistance),
    NMEA_NUMBER(2, R, waterDistance),
    NMEA_NUMBER(4, R, totalGroundDistance),
    NMEA_NUMBER(6, R, groundDistance),
};
static const nmea_sentence_kind KIND = { "VLW", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
