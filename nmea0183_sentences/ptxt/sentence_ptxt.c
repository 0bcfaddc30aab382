/* PTXT: free text. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Registers a sentence of one field, whose text goes through NMEA_POINTER instead of NMEA_TEXT. */
#define R nmea_ptxt_s
static const nmea_field_rule RULES[] = {
    NMEA_POINTER(0, R, msg),
};
static const nmea_sentence_kind KIND = { "PTXT", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
