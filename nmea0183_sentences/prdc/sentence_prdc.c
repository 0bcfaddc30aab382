/* PRDC: rudder and daggerboard control targets; angles in hundredths of a degree. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps a control sentence by table, mixing plain integers with angles that carry a scale of 100,
   so a raw 1250 stands for 12.5 degrees. The mode, gain and overshot fields have no scale. */
#define R nmea_prdc_s
static const nmea_field_rule RULES[] = {
    NMEA_INTEGER(0, R, ctrlMode),
    NMEA_SCALED(1, R, rkRudPtT, 100),
    NMEA_SCALED(2, R, rkRudMhT, 100),
    NMEA_SCALED(3, R, rkDagbdT, 100),
    NMEA_SCALED(4, R, rkRudStT, 100),
    NMEA_INTEGER(5, R, gain),
    NMEA_INTEGER(6, R, overshot),
    NMEA_SCALED(7, R, heelTarg, 100),
    NMEA_SCALED(8, R, trimTarg, 100),
};
static const nmea_sentence_kind KIND = { "PRDC", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
