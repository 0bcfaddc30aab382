/* MOB: man overboard notification. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the MOB fields onto nmea_mob_s. The emitter id is read as base 16 but the vessel MMSI as
   decimal, and dates and times stay text. */
#define R nmea_mob_s
static const nmea_field_rule RULES[] = {
    NMEA_HEX(0, R, emitterId),
    NMEA_CHAR(1, R, status),
    NMEA_TEXT(2, R, activationTime),
    NMEA_INTEGER(3, R, positionSource),
    NMEA_TEXT(4, R, positionDate),
    NMEA_TEXT(5, R, positionTime),
    NMEA_POSITION(6, R, latitude),
    NMEA_SOUTH(7, R, latitude),
    NMEA_POSITION(8, R, longitude),
    NMEA_WEST(9, R, longitude),
    NMEA_NUMBER(10, R, courseTrue),
    NMEA_NUMBER(11, R, speed),
    NMEA_INTEGER(12, R, vesselMmsi),
    NMEA_INTEGER(13, R, batteryStatus),
};
/* With no extra defaults, integers that were not read stay 0, while position, course and speed
   stay NaN. */
static const nmea_sentence_kind KIND = { "MOB", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
