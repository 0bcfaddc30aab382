/* MWV: wind speed and angle. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the MWV fields onto nmea_iimwv_s; reference and speed unit stay raw letters, so the speed
   is not converted, and data_valid is true for 'A' or 'D'. */
#define R nmea_iimwv_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, angle),
    NMEA_CHAR(1, R, reference),
    NMEA_NUMBER(2, R, speed),
    NMEA_CHAR(3, R, speed_unit),
    NMEA_STARTS_WITH(4, R, data_valid, "AD"),
};
static const nmea_sentence_kind KIND = { "MWV", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
