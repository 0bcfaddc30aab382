/* RMB: recommended minimum navigation information. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps the waypoint sentence by table. A coordinate takes two rules on the same member, the
   position and then its hemisphere letter: fields 5 and 6 both serve destWpLat, 7 and 8
   destWpLong, and the pairs must stay together. */
#define R nmea_rmb_s
static const nmea_field_rule RULES[] = {
    NMEA_CHAR(0, R, dataStatus),
    NMEA_NUMBER(1, R, crossTrackErr),
    NMEA_CHAR(2, R, dirToSteer),
    NMEA_POINTER(3, R, origWaypointId),
    NMEA_POINTER(4, R, destWaypointId),
    NMEA_POSITION(5, R, destWpLat),
    NMEA_SOUTH(6, R, destWpLat),
    NMEA_POSITION(7, R, destWpLong),
    NMEA_WEST(8, R, destWpLong),
    NMEA_NUMBER(9, R, rangeToDest),
    NMEA_NUMBER(10, R, bearingToDest),
    NMEA_NUMBER(11, R, destClosingVel),
    NMEA_CHAR(12, R, arrivalStatus),
    NMEA_CHAR(13, R, mode),
};
static const nmea_sentence_kind KIND = { "RMB", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
