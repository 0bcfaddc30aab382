/* TLB: target label; only the first number and label pair is read. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

#define R nmea_tlb_s
static const nmea_field_rule RULES[] = {
    NMEA_INTEGER(0, R, target_number),
    NMEA_TEXT(1, R, target_label),
};
static const nmea_sentence_kind KIND = { "TLB", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
