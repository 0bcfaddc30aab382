/* XTE: cross-track error. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the error, its steering side and the status letters by table; field 4 has no rule, so the
   index jumps from 3 to 5. */
#define R nmea_xte_s
static const nmea_field_rule RULES[] = {
    NMEA_CHAR(0, R, status1),
    NMEA_CHAR(1, R, status2),
    NMEA_NUMBER(2, R, magCrossTrackErr),
    NMEA_CHAR(3, R, dirToSteer),
    NMEA_CHAR(5, R, mode),
};
static const nmea_sentence_kind KIND = { "XTE", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
