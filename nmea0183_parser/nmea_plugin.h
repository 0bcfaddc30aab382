/*
 * Contract between the NMEA 0183 parser host and its sentence plug-ins
 * (sentence_<kind>.so). Each plug-in exports, under plain C names:
 *   int init(void* parser);            copies its identifier ("GGA", "PGOEX") into parser->type_word
 *   int allocate_data(void* parser);   allocates its record into parser->data (NULL when out of memory)
 *   int set_default(void* parser);     clears parser->data, then writes the record's defaults
 *   int free_data(void* record);       releases a record
 *   int parse(void* parser, const char* value, int index);
 *                                      converts field `index` (0: first field after the address)
 * and the field functions declared below. Every entry point returns 0.
 *
 * Call order: init once; per sentence allocate_data, set_default, parse for
 * each non-empty field in order; free_data when the record is released. The
 * field texts are writable NUL-terminated texts owned by the record; some
 * conversions write into them and text pointers of the record point at them.
 */
#ifndef NMEA0183_PARSER_NMEA_PLUGIN_H
#define NMEA0183_PARSER_NMEA_PLUGIN_H

#include <time.h>

#include "nmea0183_parser/nmea_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NMEA_TYPE_WORD_LENGTH 8

/* The part of the host's parser object that the plug-ins see. */
struct nmea_parser_s {
    char type_word[NMEA_TYPE_WORD_LENGTH]; /* identifier, not terminated when 8 characters long */
    void* data;                             /* the record being filled */
};

typedef int (*nmea_plugin_init_fn)(void* parser);
typedef int (*nmea_plugin_allocate_fn)(void* parser);
typedef int (*nmea_plugin_set_default_fn)(void* parser);
typedef int (*nmea_plugin_free_fn)(void* record);
typedef int (*nmea_plugin_parse_fn)(void* parser, const char* value, int index);

typedef struct nmea_position {
    double minutes;
    int degrees;
} nmea_position;

/* Splits "dddmm.mmm": -1 for a NULL or empty text, no '.', or fewer than 2 characters before it. */
int nmea_position_parse(char* text, nmea_position* position);
/* Degrees + minutes / 60; -1 (value unchanged) on the failures of nmea_position_parse. */
int nmea_position_to_double(char* text, double* value);
/* 'N', 'S', 'E' or 'W' from the first character, 0 for anything else. */
int nmea_cardinal_direction_parse(const char* text);
/* "hhmmss" (more may follow): 0, or -1 when the text does not start with a time. */
int nmea_time_parse(const char* text, struct tm* time);
/* "ddmmyy": 0, or -1. `time` is not cleared first. */
int nmea_date_parse(const char* text, struct tm* time);
/* Seconds since midnight of "hhmmss": 0, or -1 with `seconds` unchanged. */
int nmea_time_to_seconds_day(char* text, double* seconds);

#ifdef __cplusplus
}
#endif

#endif
