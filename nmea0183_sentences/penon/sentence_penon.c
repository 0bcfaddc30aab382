/* PENON: telltale sensor report. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the PENON fields onto nmea_penon_s. The id is a fixed-width member that has no terminator
   when the text fills it, so it must be read with its size as the limit. */
#define R nmea_penon_s
static const nmea_field_rule RULES[] = {
    NMEA_INTEGER(0, R, sentenceid),
    NMEA_CHARS(1, R, id),
    NMEA_INTEGER(2, R, tempCorrectedData),
    NMEA_NUMBER(3, R, batVolts),
    NMEA_NUMBER(4, R, temp),
    NMEA_INTEGER(5, R, tempCoeff1),
    NMEA_INTEGER(6, R, tempCoeff2),
    NMEA_INTEGER(7, R, rawData),
};
static const nmea_sentence_kind KIND = { "PENON", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
