/* HDG: heading, deviation and variation. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the HDG fields onto nmea_hdg_s. Deviation and variation keep the sign they were sent with;
   the direction flags are true for 'E' and false for anything else, including empty text. */
#define R nmea_hdg_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, heading),
    NMEA_NUMBER(1, R, deviation),
    NMEA_STARTS_WITH(2, R, dev_direction, "E"),
    NMEA_NUMBER(3, R, variation),
    NMEA_STARTS_WITH(4, R, var_direction, "E"),
};
static const nmea_sentence_kind KIND = { "HDG", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
