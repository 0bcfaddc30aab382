/* HDT: true heading. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Reads the heading at index 0 into nmea_hehdt_s; fields after it have no rule and are ignored. */
#define R nmea_hehdt_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, heading),
};
static const nmea_sentence_kind KIND = { "HDT", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
