/*
 * PHROT: either rotation rates (roll, pitch, heading) or, in its NMEA 0183
 * rate-of-turn form, a rate and a status letter A or V.
 */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

#define R nmea_phrot_s

static void pitchOrStatus(void* record, char* text)
{
    R* rot = (R*)record;
    if (text[0] == 'A' || text[0] == 'V') {
        rot->nmea0183 = true;
        rot->status[0] = text[0];
    } else {
        rot->nmea0183 = false;
        rot->pitchSpeed = nmea_text_to_number(text);
    }
}

static const nmea_field_rule RULES[] = {
    NMEA_NUMBER(0, R, rollSpeed),
    NMEA_CUSTOM(1, R, pitchSpeed, pitchOrStatus),
    NMEA_NUMBER(2, R, headingSpeed),
};
static const nmea_default DEFAULTS[] = { NMEA_DEFAULT_NAN_OF(R, pitchSpeed) };
static const nmea_sentence_kind KIND = { "PHROT", sizeof(R), RULES, NMEA_COUNT(RULES), DEFAULTS, NMEA_COUNT(DEFAULTS), NULL };
NMEA_SENTENCE_PLUGIN(KIND)
