/* PCBT: built-in test results of a device. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the four PCBT integers onto nmea_pcbt_s; without a default of -1, a field that was not read
   looks the same as a 0. */
#define R nmea_pcbt_s
static const nmea_field_rule RULES[] = {
    NMEA_INTEGER(0, R, instance),
    NMEA_INTEGER(1, R, productId),
    NMEA_INTEGER(2, R, commCBIT),
    NMEA_INTEGER(3, R, appCBIT),
};
static const nmea_sentence_kind KIND = { "PCBT", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
