/* TTM: tracked target message. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Maps a tracked target by table, with indexes 0 to 14 in sentence order. The letters in fields 3
   and 6 tell how to read the bearing and the course just before them, so they are kept as
   characters beside the numbers. */
#define R nmea_ttm_s
static const nmea_field_rule RULES[] = {
    NMEA_INTEGER(0, R, target_number),
    NMEA_NUMBER(1, R, target_distance),
    NMEA_NUMBER(2, R, target_bearing),
    NMEA_CHAR(3, R, bearing_type),
    NMEA_NUMBER(4, R, target_speed),
    NMEA_NUMBER(5, R, target_course),
    NMEA_CHAR(6, R, course_type),
    NMEA_NUMBER(7, R, dcpa),
    NMEA_NUMBER(8, R, tcpa),
    NMEA_CHAR(9, R, units),
    NMEA_TEXT(10, R, target_name),
    NMEA_CHAR(11, R, target_status),
    NMEA_CHAR(12, R, target_reference),
    NMEA_TEXT(13, R, time),
    NMEA_CHAR(14, R, acquisition_type),
};
static const nmea_sentence_kind KIND = { "TTM", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, NULL };
NMEA_SENTENCE_PLUGIN(KIND)
