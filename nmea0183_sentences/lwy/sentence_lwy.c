/* LWY: leeway angle with its validity. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the LWY fields onto nmea_lwy_s; the leeway is stored whatever the flag says, so readers
   must check valid themselves. */
#define R nmea_lwy_s
static const nmea_field_rule RULES[] = {
    NMEA_STARTS_WITH(0, R, valid, "A"),
    NMEA_NUMBER(1, R, leeway),
};
static const nmea_sentence_kind KIND = { "LWY", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
