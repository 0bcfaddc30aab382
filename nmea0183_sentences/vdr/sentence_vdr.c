/* VDR: set and drift of the current. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps three numbers by table from fields 0, 2 and 4; the fields between them have no rule and are
   skipped. */
#define R nmea_vdr_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, dir_deg),
    NMEA_NUMBER(2, R, dir_mag),
    NMEA_NUMBER(4, R, speed),
};
static const nmea_sentence_kind KIND = { "VDR", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
