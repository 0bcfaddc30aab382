/* GGA: GNSS fix. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the GGA fields onto nmea_gpgga_s and builds the plug-in's entry points over that table.
   Each coordinate is followed by a hemisphere rule on the same member, which gives it its sign. */
#define R nmea_gpgga_s
static const nmea_field_rule RULES[] = {
    NMEA_TEXT(0, R, time),
    NMEA_POSITION(1, R, latitude),
    NMEA_SOUTH(2, R, latitude),
    NMEA_POSITION(3, R, longitude),
    NMEA_WEST(4, R, longitude),
    NMEA_INTEGER(5, R, quality),
    NMEA_INTEGER(6, R, n_satellites),
    NMEA_NUMBER(7, R, horizontal_dilution),
    NMEA_NUMBER(8, R, altitude),
    NMEA_CHAR(9, R, altitude_unit),
    NMEA_NUMBER(10, R, geoidal),
    NMEA_CHAR(11, R, geoidal_unit),
    NMEA_NUMBER(12, R, age),
    NMEA_INTEGER(13, R, id),
};
/* Quality 0 is a real reading, meaning no fix, so -1 marks a field that was not read. */
static const nmea_default DEFAULTS[] = { NMEA_DEFAULT_MINUS_ONE_OF(R, quality) };
static const nmea_sentence_kind KIND = { "GGA", sizeof(R), RULES, NMEA_COUNT(RULES), DEFAULTS, NMEA_COUNT(DEFAULTS), NULL };
NMEA_SENTENCE_PLUGIN(KIND)
