/* The rule walk and the record life cycle shared by every sentence kind. */
#include <math.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Fills a sentence record from its text fields by following tables of rules, with every member
   reached as a byte offset into an untyped record. nmea_kind_allocate must come first, then
   nmea_kind_set_default, then one nmea_kind_parse call per field. Parsing goes either to the
   kind's own function or through nmea_rules_apply to applyRule, which converts the text and stores
   it. Fields should arrive in sentence order, since a hemisphere letter changes the sign of a
   position stored before it. NaN marks a double that has not been read. */
static bool isDoubleTarget(nmea_field_kind kind)
{
    return kind == NMEA_FIELD_NUMBER || kind == NMEA_FIELD_POSITION || kind == NMEA_FIELD_SCALED;
}

/* Copies bytes instead of casting to double*, so neither alignment nor aliasing rules matter; the
   offset must be that of a double member. */
static void setDouble(void* record, size_t offset, double value)
{
    memcpy((char*)record + offset, &value, sizeof(value));
}

static double getDouble(const void* record, size_t offset)
{
    double value;
    memcpy(&value, (const char*)record + offset, sizeof(value));
    return value;
}

static void setInt(void* record, size_t offset, int value)
{
    memcpy((char*)record + offset, &value, sizeof(value));
}

static void setBool(void* record, size_t offset, bool value)
{
    memcpy((char*)record + offset, &value, sizeof(value));
}

/* Negates a position for the southern or western hemisphere; a missing position stays NaN. */
static void applyHemisphere(void* record, size_t offset, const char* text, int letter)
{
    /* Works on the number already in the record, so the position rule must have run first: 48.5
       followed by 'S' becomes -48.5, while 'N' leaves it alone. */
    if (nmea_cardinal_direction_parse(text) == letter) {
        double value = getDouble(record, offset);
        if (!isnan(value)) {
            setDouble(record, offset, -value);
        }
    }
}

static void applyRule(const nmea_field_rule* rule, void* record, char* text)
{
    char* field = (char*)record + rule->offset;
    switch (rule->kind) {
    case NMEA_FIELD_NUMBER:
        setDouble(record, rule->offset, nmea_text_to_number(text));
        break;
    case NMEA_FIELD_INTEGER:
        setInt(record, rule->offset, nmea_text_to_int(text));
        break;
    case NMEA_FIELD_INT8:
        *field = (char)(unsigned char)nmea_text_to_int(text);
        break;
    case NMEA_FIELD_HEX: {
        unsigned long value = strtoul(text, NULL, 16);
        /* Where long has 64 bits, "1FFFFFFFF" exceeds 32 bits and is clamped to 0xFFFFFFFF. The
           bits are then copied unchanged, so an int member holds that value as -1. */
        unsigned int bits = value > 0xFFFFFFFFul ? 0xFFFFFFFFu : (unsigned int)value;
        memcpy(field, &bits, sizeof(bits));
        break;
    }
    case NMEA_FIELD_CHAR:
        *field = text[0];
        break;
    case NMEA_FIELD_TEXT:
        nmea_text_copy(field, rule->size, text);
        break;
    case NMEA_FIELD_CHARS: {
        /* The limit is the whole array, not one less: a 4-byte member takes all of "AB12" and gets
           no terminator, so readers must bound their access by the size. */
        size_t length = strnlen(text, rule->size);
        memcpy(field, text, length);
        if (length < rule->size) {
            field[length] = '\0';
        }
        break;
    }
    case NMEA_FIELD_POINTER:
        /* Stores the address, not the characters, so the member is usable only as long as the
           caller's text buffer stays alive and unchanged. */
        memcpy(field, &text, sizeof(text));
        break;
    case NMEA_FIELD_POSITION: {
        /* Starts from the stored value so that text which cannot be converted writes back what was
           there, NaN after the defaults. "4807.038" splits into 48 degrees and 7.038 minutes,
           giving 48.1173. The split writes a terminator into the text, which must therefore be
           writable. */
        double value = getDouble(record, rule->offset);
        nmea_position_to_double(text, &value);
        setDouble(record, rule->offset, value);
        break;
    }
    case NMEA_FIELD_SOUTH:
        applyHemisphere(record, rule->offset, text, 'S');
        break;
    case NMEA_FIELD_WEST:
        applyHemisphere(record, rule->offset, text, 'W');
        break;
    case NMEA_FIELD_SCALED:
        /* The cast comes before the division to keep the fraction: "15" with a divisor of 10 gives
           1.5. The divisor must not be zero. */
        setDouble(record, rule->offset, (double)nmea_text_to_int(text) / rule->arg);
        break;
    case NMEA_FIELD_STARTS_WITH:
        /* strchr also finds the terminator of the letter list, so without the first test an empty
           text would count as a match. */
        setBool(record, rule->offset, text[0] != '\0' && strchr(rule->chars, text[0]) != NULL);
        break;
    case NMEA_FIELD_NOT_STARTS_WITH:
        setBool(record, rule->offset, text[0] == '\0' || strchr(rule->chars, text[0]) == NULL);
        break;
    case NMEA_FIELD_CUSTOM:
        rule->custom(record, text);
        break;
    }
}

void nmea_rules_apply(const nmea_field_rule* rules, size_t count, void* record, char* text, int index)
{
    /* Tables list one rule per index in order, so the rule usually sits at its index. */
    if (index >= 0 && (size_t)index < count && rules[index].index == index) {
        applyRule(&rules[index], record, text);
        return;
    }
    /* Serves tables with gaps. In VWR index 4 sits at position 3, so the direct lookup misses and
       this loop finds it; an index without a rule is ignored. Several rules for one index all run
       only when the direct lookup above has not matched. */
    for (size_t i = 0; i < count; ++i) {
        if (rules[i].index == index) {
            applyRule(&rules[i], record, text);
        }
    }
}

void nmea_rules_set_nan(const nmea_field_rule* rules, size_t count, void* record)
{
    /* Hemisphere rules need no entry of their own because they share the offset of their position
       rule. A double written only by a custom rule is not covered and needs an explicit default. */
    for (size_t i = 0; i < count; ++i) {
        if (isDoubleTarget(rules[i].kind)) {
            setDouble(record, rules[i].offset, NAN);
        }
    }
}

int nmea_kind_init(const nmea_sentence_kind* kind, nmea_parser_s* parser)
{
    /* At most 8 characters, the rest of the word cleared: a terminator only when there is room. */
    size_t length = strnlen(kind->id, NMEA_TYPE_WORD_LENGTH);
    memset(parser->type_word, 0, NMEA_TYPE_WORD_LENGTH);
    memcpy(parser->type_word, kind->id, length);
    return 0;
}

int nmea_kind_allocate(const nmea_sentence_kind* kind, nmea_parser_s* parser)
{
    /* The block has no defined contents until nmea_kind_set_default runs. A NULL result is left in
       data, which the default and parse steps both test for. */
    parser->data = malloc(kind->size);
    return 0;
}

int nmea_kind_set_default(const nmea_sentence_kind* kind, nmea_parser_s* parser)
{
    void* record = parser->data;
    if (record == NULL) {
        return 0;
    }
    /* The order matters, as each step overwrites the one before: zero everything, then NaN for the
       doubles of the rules, then the kind's own defaults. */
    memset(record, 0, kind->size);
    nmea_rules_set_nan(kind->rules, kind->ruleCount, record);
    for (size_t i = 0; i < kind->defaultCount; ++i) {
        const nmea_default* def = &kind->defaults[i];
        if (def->kind == NMEA_DEFAULT_NAN) {
            setDouble(record, def->offset, NAN);
        } else {
            setInt(record, def->offset, -1);
        }
    }
    return 0;
}

void nmea_kind_parse(const nmea_sentence_kind* kind, void* record, char* text, int index)
{
    if (record == NULL || text == NULL) {
        return;
    }
    /* A kind with its own parse function never reaches the rule walk, so its table may be NULL. */
    if (kind->parse != NULL) {
        kind->parse(record, text, index);
    } else {
        nmea_rules_apply(kind->rules, kind->ruleCount, record, text, index);
    }
}

static const nmea_field_rule AIS_RULES[] = {
    NMEA_INTEGER(0, nmea_vdm_s, n_sentences),
    NMEA_INTEGER(1, nmea_vdm_s, i_sentence),
    NMEA_INTEGER(2, nmea_vdm_s, msg_id),
    NMEA_CHAR(3, nmea_vdm_s, ais_channel),
    NMEA_POINTER(4, nmea_vdm_s, msg),
    NMEA_INTEGER(5, nmea_vdm_s, nb_fill_bits),
};
static const nmea_default AIS_DEFAULTS[] = { NMEA_DEFAULT_MINUS_ONE_OF(nmea_vdm_s, msg_id) };

const nmea_sentence_kind NMEA_VDM_KIND = {
    "VDM", sizeof(nmea_vdm_s), AIS_RULES, NMEA_COUNT(AIS_RULES), AIS_DEFAULTS, NMEA_COUNT(AIS_DEFAULTS), NULL
};
/* Shares rules whose offsets were taken from nmea_vdm_s, so nmea_vdo_s must keep the same layout. */
const nmea_sentence_kind NMEA_VDO_KIND = {
    "VDO", sizeof(nmea_vdo_s), AIS_RULES, NMEA_COUNT(AIS_RULES), AIS_DEFAULTS, NMEA_COUNT(AIS_DEFAULTS), NULL
};
