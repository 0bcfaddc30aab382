/* PGOEX: 30 numbers of the boat's state, in record order. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the comma-separated fields to the record through a table: a rule pairs a field index with
   the member of R that takes it, and KIND hands the table, the sentence name and the record size
   to the plugin macro. */
#define R nmea_pgoex_s
/* Indexes run from 0 to 29 without a gap, so a field inserted in the middle shifts the number of
   those after it. */
static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, latitude),   NMEA_NUMBER(1, R, longitude), NMEA_NUMBER(2, R, altitude),
    NMEA_NUMBER(3, R, altitudePort), NMEA_NUMBER(4, R, altitudeStbd), NMEA_NUMBER(5, R, heading),
    NMEA_NUMBER(6, R, roll),       NMEA_NUMBER(7, R, pitch),     NMEA_NUMBER(8, R, cog),
    NMEA_NUMBER(9, R, sog),        NMEA_NUMBER(10, R, verticalVel), NMEA_NUMBER(11, R, rotXV1),
    NMEA_NUMBER(12, R, rotXV2),    NMEA_NUMBER(13, R, rotXV3),   NMEA_NUMBER(14, R, accXV1),
    NMEA_NUMBER(15, R, accXV2),    NMEA_NUMBER(16, R, accXV3),   NMEA_NUMBER(17, R, twd),
    NMEA_NUMBER(18, R, twa),       NMEA_NUMBER(19, R, tws),      NMEA_NUMBER(20, R, awa),
    NMEA_NUMBER(21, R, aws),       NMEA_NUMBER(22, R, leeExt),   NMEA_NUMBER(23, R, leeRake),
    NMEA_NUMBER(24, R, leeRFlap),  NMEA_NUMBER(25, R, cenExt),   NMEA_NUMBER(26, R, cenTab),
    NMEA_NUMBER(27, R, cenFlap),   NMEA_NUMBER(28, R, cenRFlap), NMEA_NUMBER(29, R, rudder),
};
/* NULL, 0 stands for no table of defaults and the last NULL for no parser function. */
static const nmea_sentence_kind KIND = { "PGOEX", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
