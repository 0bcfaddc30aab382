/* VMNLA: leeway angle with a status letter. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps two fields by table and keeps the letter as received, leaving its meaning to the record's
   reader. */
#define R nmea_vmnla_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, leeway),
    NMEA_CHAR(1, R, status),
};
static const nmea_sentence_kind KIND = { "VMNLA", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
