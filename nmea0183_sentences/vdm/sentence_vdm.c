/* VDM: AIS message received; the payload stays armoured. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

#define R nmea_vdm_s
static const nmea_field_rule RULES[] = {
    NMEA_INTEGER(0, R, n_sentences),
    NMEA_INTEGER(1, R, i_sentence),
    NMEA_INTEGER(2, R, msg_id),
    NMEA_CHAR(3, R, ais_channel),
    NMEA_POINTER(4, R, msg),
    NMEA_INTEGER(5, R, nb_fill_bits),
};
static const nmea_default DEFAULTS[] = { NMEA_DEFAULT_MINUS_ONE_OF(R, msg_id) };
static const nmea_sentence_kind KIND = { "VDM", sizeof(R), RULES, NMEA_COUNT(RULES), DEFAULTS, NMEA_COUNT(DEFAULTS), NULL };
NMEA_SENTENCE_PLUGIN(KIND)
