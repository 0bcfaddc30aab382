/*
 * Table-driven sentence plug-ins: a plug-in is its identifier, its record type,
 * the list of its field rules (one per field index, in sentence order) and the
 * defaults that are not NaN or zero. NMEA_SENTENCE_PLUGIN then defines the five
 * exported entry points over the shared code of sentence_table.c.
 */
#ifndef NMEA0183_SENTENCES_SENTENCE_TABLE_H
#define NMEA0183_SENTENCES_SENTENCE_TABLE_H

#include <stddef.h>

#include "nmea0183_parser/nmea_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NMEA_EXPORT __attribute__((visibility("default")))

typedef enum nmea_field_kind {
    NMEA_FIELD_NUMBER,      /* double, decimal text (atof) */
    NMEA_FIELD_INTEGER,     /* int (atoi, clamped to the int range) */
    NMEA_FIELD_INT8,        /* char holding a small integer */
    NMEA_FIELD_HEX,         /* int from base-16 unsigned text */
    NMEA_FIELD_CHAR,        /* first character */
    NMEA_FIELD_TEXT,        /* bounded copy into a char array, always terminated */
    NMEA_FIELD_CHARS,       /* fixed-width id: up to the array's size, terminated only when shorter */
    NMEA_FIELD_POINTER,     /* char* to the field text itself */
    NMEA_FIELD_POSITION,    /* double, "dddmm.mmm" to decimal degrees */
    NMEA_FIELD_SOUTH,       /* negates the double when the text is 'S' */
    NMEA_FIELD_WEST,        /* negates the double when the text is 'W' */
    NMEA_FIELD_SCALED,      /* double = integer / arg */
    NMEA_FIELD_STARTS_WITH, /* bool = first character is one of `chars` */
    NMEA_FIELD_NOT_STARTS_WITH, /* bool = first character is none of `chars` */
    NMEA_FIELD_CUSTOM       /* custom(record, text) */
} nmea_field_kind;

typedef struct nmea_field_rule {
    int index;
    nmea_field_kind kind;
    size_t offset;
    size_t size;       /* size of the target field */
    int arg;           /* divisor of NMEA_FIELD_SCALED */
    const char* chars; /* letters of NMEA_FIELD_STARTS_WITH / NOT_STARTS_WITH */
    void (*custom)(void* record, char* text);
} nmea_field_rule;

typedef enum nmea_default_kind { NMEA_DEFAULT_NAN, NMEA_DEFAULT_MINUS_ONE } nmea_default_kind;

typedef struct nmea_default {
    size_t offset;
    nmea_default_kind kind;
} nmea_default;

typedef struct nmea_sentence_kind {
    const char* id;
    size_t size;
    const nmea_field_rule* rules;
    size_t ruleCount;
    const nmea_default* defaults; /* beside the NaN of every double target of the rules */
    size_t defaultCount;
    /* replaces the rule walk when set (sentences whose meaning depends on earlier fields) */
    void (*parse)(void* record, char* text, int index);
} nmea_sentence_kind;

#define NMEA_MEMBER_SIZE(T, m) sizeof(((T*)0)->m)
#define NMEA_RULE(i, k, T, m) { (i), (k), offsetof(T, m), NMEA_MEMBER_SIZE(T, m), 0, NULL, NULL }
#define NMEA_NUMBER(i, T, m) NMEA_RULE(i, NMEA_FIELD_NUMBER, T, m)
#define NMEA_INTEGER(i, T, m) NMEA_RULE(i, NMEA_FIELD_INTEGER, T, m)
#define NMEA_INT8(i, T, m) NMEA_RULE(i, NMEA_FIELD_INT8, T, m)
#define NMEA_HEX(i, T, m) NMEA_RULE(i, NMEA_FIELD_HEX, T, m)
#define NMEA_CHAR(i, T, m) NMEA_RULE(i, NMEA_FIELD_CHAR, T, m)
#define NMEA_TEXT(i, T, m) NMEA_RULE(i, NMEA_FIELD_TEXT, T, m)
#define NMEA_CHARS(i, T, m) NMEA_RULE(i, NMEA_FIELD_CHARS, T, m)
#define NMEA_POINTER(i, T, m) NMEA_RULE(i, NMEA_FIELD_POINTER, T, m)
#define NMEA_POSITION(i, T, m) NMEA_RULE(i, NMEA_FIELD_POSITION, T, m)
#define NMEA_SOUTH(i, T, m) NMEA_RULE(i, NMEA_FIELD_SOUTH, T, m)
#define NMEA_WEST(i, T, m) NMEA_RULE(i, NMEA_FIELD_WEST, T, m)
#define NMEA_SCALED(i, T, m, div) { (i), NMEA_FIELD_SCALED, offsetof(T, m), NMEA_MEMBER_SIZE(T, m), (div), NULL, NULL }
#define NMEA_STARTS_WITH(i, T, m, c) { (i), NMEA_FIELD_STARTS_WITH, offsetof(T, m), NMEA_MEMBER_SIZE(T, m), 0, (c), NULL }
#define NMEA_NOT_STARTS_WITH(i, T, m, c) { (i), NMEA_FIELD_NOT_STARTS_WITH, offsetof(T, m), NMEA_MEMBER_SIZE(T, m), 0, (c), NULL }
#define NMEA_CUSTOM(i, T, m, fn) { (i), NMEA_FIELD_CUSTOM, offsetof(T, m), NMEA_MEMBER_SIZE(T, m), 0, NULL, (fn) }

#define NMEA_DEFAULT_NAN_OF(T, m) { offsetof(T, m), NMEA_DEFAULT_NAN }
#define NMEA_DEFAULT_MINUS_ONE_OF(T, m) { offsetof(T, m), NMEA_DEFAULT_MINUS_ONE }

#define NMEA_COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* Generic entry points over one sentence kind. */
int nmea_kind_init(const nmea_sentence_kind* kind, nmea_parser_s* parser);
int nmea_kind_allocate(const nmea_sentence_kind* kind, nmea_parser_s* parser);
int nmea_kind_set_default(const nmea_sentence_kind* kind, nmea_parser_s* parser);
void nmea_kind_parse(const nmea_sentence_kind* kind, void* record, char* text, int index);
/* Applies the rules of `rules` whose index is `index` (tables of sentences with groups). */
void nmea_rules_apply(const nmea_field_rule* rules, size_t count, void* record, char* text, int index);
/* Sets every double target of `rules` to NaN. */
void nmea_rules_set_nan(const nmea_field_rule* rules, size_t count, void* record);

/* The AIS sentences VDM (a plug-in) and VDO (the host's): the same fields in nmea_vdm_s. */
extern const nmea_sentence_kind NMEA_VDM_KIND;
extern const nmea_sentence_kind NMEA_VDO_KIND;

/* Conversions shared by the rules and the custom parsers. */
double nmea_text_to_number(const char* text);
int nmea_text_to_int(const char* text);
void nmea_text_copy(char* field, size_t fieldSize, const char* text);

/* Defines the exported entry points of a plug-in over `kind` (a nmea_sentence_kind). */
#define NMEA_SENTENCE_PLUGIN(kind)                                                          \
    NMEA_EXPORT int init(void* parser) { return nmea_kind_init(&(kind), (nmea_parser_s*)parser); } \
    NMEA_EXPORT int allocate_data(void* parser) { return nmea_kind_allocate(&(kind), (nmea_parser_s*)parser); } \
    NMEA_EXPORT int set_default(void* parser) { return nmea_kind_set_default(&(kind), (nmea_parser_s*)parser); } \
    NMEA_EXPORT int free_data(void* record)                                                 \
    {                                                                                       \
        free(record);                                                                       \
        return 0;                                                                           \
    }                                                                                       \
    NMEA_EXPORT int parse(void* parser, const char* value, int index)                       \
    {                                                                                       \
        nmea_kind_parse(&(kind), ((nmea_parser_s*)parser)->data, (char*)value, index);     \
        return 0;                                                                           \
    }

#ifdef __cplusplus
}
#endif

#endif
