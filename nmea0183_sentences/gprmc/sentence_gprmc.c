/* RMC: recommended minimum GNSS data. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the RMC fields onto nmea_gprmc_s and derives the magnetic course, which the sentence does
   not carry. That happens at index 10, once the true course and the variation are stored. */
#define R nmea_gprmc_s

/* East variation is negative; the magnetic course follows from the true one. */
static void variationDirection(void* record, char* text)
{
    R* rmc = (R*)record;
    /* Any other letter, or an empty text, keeps the sign as read. A course of 84.4 with variation
       3.1 and 'E' gives 81.3; if either number is NaN, so is the result. */
    if (text[0] == 'E') {
        rmc->variation = -rmc->variation;
    }
    rmc->courseMag = rmc->courseTrue + rmc->variation;
}

static const nmea_field_rule RULES[] = {
    NMEA_TEXT(0, R, utctime),
    NMEA_CHAR(1, R, status),
    NMEA_POSITION(2, R, latitude),
    NMEA_SOUTH(3, R, latitude),
    NMEA_POSITION(4, R, longitude),
    NMEA_WEST(5, R, longitude),
    NMEA_NUMBER(6, R, speed),
    NMEA_NUMBER(7, R, courseTrue),
    NMEA_TEXT(8, R, date),
    NMEA_NUMBER(9, R, variation),
    NMEA_CUSTOM(10, R, variation, variationDirection),
    NMEA_CHAR(11, R, mode),
    NMEA_CHAR(12, R, navStatus),
};
/* No number rule targets courseMag, so the NaN pass over the rules would leave it at 0. */
static const nmea_default DEFAULTS[] = { NMEA_DEFAULT_NAN_OF(R, courseMag) };
static const nmea_sentence_kind KIND = { "RMC", sizeof(R), RULES, NMEA_COUNT(RULES), DEFAULTS, NMEA_COUNT(DEFAULTS), NULL };
NMEA_SENTENCE_PLUGIN(KIND)
