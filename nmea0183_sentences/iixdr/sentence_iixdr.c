/*
 * XDR: a sequence of transducer quadruples (type letter, value, unit letter,
 * identifier); field i belongs to transducer i / 4. At most 32 are kept.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Reads transducer quadruples with a function instead of a rule table, since the target of a field
   follows from its index. parseXdr picks the transducer and the part of the quadruple; the type
   letter sets the type and its implied unit, and a later unit letter can replace that unit only
   for pressures and custom transducers. The type must therefore be read before the unit.
   nbTransducers has to start at 0, which the zeroing in nmea_kind_set_default provides. */
#define R nmea_iixdr_s

/* The unit tables repeat their transducer type in each entry, but only the unit is read from them. */
typedef struct Letter {
    char letter;
    NMEA_XDR_TRANDUCER_TYPE type;
    NMEA_XDR_TRANSDUCER_UNIT unit;
} Letter;

/* Type letters with the unit each type implies. */
static const Letter TYPES[] = {
    { 'C', TEMPERATURE, DEGREES_CELSIUS },
    { 'A', ANGULAR_DISPLACEMENT, ANGULAR_DEGREES },
    { 'D', LINEAR_DISPLACEMENT, METERS },
    { 'F', FREQUENCY, HERTZ },
    { 'N', FORCE, NEWTON },
    { 'P', PRESSURE, UNIT_UNDEF },
    { 'R', FLOW_RATE, LITERS_PER_SECOND },
    { 'T', TACHOMETER, RPM },
    { 'H', HUMIDITY, PERCENT },
    { 'V', VOLUME, CUBIC_METER },
    { 'G', GENERIC, UNIT_UNDEF },
    { 'I', CURRENT, AMPERES },
    { 'U', VOLTAGE, VOLTS },
    { 'S', SWITCH, UNIT_UNDEF },
    { 'L', SALINITY, PPT },
    { 'Z', CUSTOM, UNIT_UNDEF },
};

/* Unit letters read for pressures. */
static const Letter PRESSURE_UNITS[] = {
    { 'B', PRESSURE, BAR },
    { 'P', PRESSURE, PASCAL },
};

/* Unit letters read for custom transducers. */
static const Letter CUSTOM_UNITS[] = {
    { 'C', CUSTOM, DEGREES_CELSIUS },
    { 'D', CUSTOM, ANGULAR_DEGREES },
    { 'M', CUSTOM, METERS },
    { 'H', CUSTOM, HERTZ },
    { 'N', CUSTOM, NEWTON },
    { 'B', CUSTOM, BAR },
    { 'l', CUSTOM, LITERS_PER_SECOND },
    { 'R', CUSTOM, RPM },
    { 'P', CUSTOM, PERCENT },
    { 'A', CUSTOM, AMPERES },
    { 'V', CUSTOM, VOLTS },
    { 'S', CUSTOM, PPT },
};

/* Case matters: 'l' and 'L' are different letters. An empty text passes its terminator, which
   matches no entry and gives NULL. */
static const Letter* findLetter(const Letter* letters, size_t count, char letter)
{
    for (size_t i = 0; i < count; ++i) {
        if (letters[i].letter == letter) {
            return &letters[i];
        }
    }
    return NULL;
}

/* Sets both members even for an unknown letter, so an earlier type or unit never lingers. */
static void parse_helper(NMEA_XDR_TRANSDUCER* transducer, const char* text)
{
    const Letter* type = findLetter(TYPES, NMEA_COUNT(TYPES), text[0]);
    transducer->type = type != NULL ? type->type : TYPE_UNDEF;
    transducer->unit = type != NULL ? type->unit : UNIT_UNDEF;
}

/* An unknown unit letter keeps the unit set by the type, which is UNIT_UNDEF for both types
   handled here. 'P' means pascal for a pressure but percent for a custom transducer, hence the
   separate tables. */
static void parseUnit(NMEA_XDR_TRANSDUCER* transducer, const char* text)
{
    const Letter* unit = NULL;
    if (transducer->type == PRESSURE) {
        unit = findLetter(PRESSURE_UNITS, NMEA_COUNT(PRESSURE_UNITS), text[0]);
    } else if (transducer->type == CUSTOM) {
        unit = findLetter(CUSTOM_UNITS, NMEA_COUNT(CUSTOM_UNITS), text[0]);
    }
    if (unit != NULL) {
        transducer->unit = unit->unit;
    }
}

static void parseXdr(void* record, char* text, int index)
{
    R* xdr = (R*)record;
    /* The sign needs its own test because division truncates toward zero: -3 / 4 is 0 and would
       pass as the first transducer. With room for 32, index 127 is the last one accepted. */
    if (index < 0 || index / 4 >= NMEA_XDR_MAX_TRANSDUCERS) {
        return;
    }
    int number = index / 4;
    /* A quadruple counts from its first non-empty field; its value is NaN until read. */
    while (xdr->nbTransducers <= number) {
        /* Skipped quadruples are counted too: if index 9 arrives when one transducer is known,
           numbers 1 and 2 are both added and the count becomes 3. */
        xdr->transducers[xdr->nbTransducers].value = NAN;
        ++xdr->nbTransducers;
    }
    NMEA_XDR_TRANSDUCER* transducer = &xdr->transducers[number];
    switch (index % 4) {
    case 0:
        parse_helper(transducer, text);
        break;
    case 1:
        transducer->value = nmea_text_to_number(text);
        break;
    case 2:
        parseUnit(transducer, text);
        break;
    default:
        nmea_text_copy(transducer->id, sizeof(transducer->id), text);
        break;
    }
}

/* Without rules or defaults the record is only zeroed at the start, which is why parseXdr sets the
   NaN values itself. */
static const nmea_sentence_kind KIND = { "XDR", sizeof(R), NULL, 0, NULL, 0, parseXdr };
NMEA_SENTENCE_PLUGIN(KIND)
