/* PHTRO: pitch and roll, unsigned with their directions. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Pairs a magnitude with the letter after it: M in field 1 sets pitch_bow_up, B in field 3 sets
   roll_port_down, and the sign is not folded into the angle. */
#define R nmea_phtro_s
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, pitch),
    NMEA_STARTS_WITH(1, R, pitch_bow_up, "M"),
    NMEA_NUMBER(2, R, roll),
    NMEA_STARTS_WITH(3, R, roll_port_down, "B"),
};
static const nmea_sentence_kind KIND = { "PHTRO", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
