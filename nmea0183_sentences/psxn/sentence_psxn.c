/* PSXN: motion sensor attitude and rates (radians); status 10 means valid data. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps attitude and rates by table, reducing the status in field 0 to an error flag: 10 clears it,
   another number such as 11 sets it. Field 1 has no rule and is skipped. */
#define R nmea_psxn_s

static void status(void* record, char* text)
{
    ((R*)record)->error = nmea_text_to_int(text) != 10;
}

static const nmea_field_rule RULES[] = {
    NMEA_CUSTOM(0, R, error, status),
    NMEA_NUMBER(2, R, pitch),
    NMEA_NUMBER(3, R, roll),
    NMEA_NUMBER(4, R, heading),
    NMEA_NUMBER(5, R, pitch_speed),
    NMEA_NUMBER(6, R, roll_speed),
    NMEA_NUMBER(7, R, heading_speed),
};
static const nmea_sentence_kind KIND = { "PSXN", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
