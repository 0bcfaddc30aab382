/* The field functions every sentence plug-in exports, and the shared text conversions. */
#define _GNU_SOURCE
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Powers of ten that doubles hold exactly. */
static const double EXACT_POWERS_OF_TEN[] = { 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };

/*
 * Same result as atof. Plain decimals of up to 15 digits (nearly every NMEA
 * field) are computed here: the digits form an exact integer and one division
 * by an exact power of ten rounds correctly, as strtod does. Anything else
 * (spaces, exponents, hexadecimal, inf, long mantissas) goes to strtod.
 */
double nmea_text_to_number(const char* text)
{
    const char* p = text;
    int negative = 0;
    if (*p == '-' || *p == '+') {
        negative = (*p == '-');
        ++p;
    }
    uint64_t mantissa = 0;
    int digits = 0;
    int fraction = 0;
    while (*p >= '0' && *p <= '9') {
        mantissa = mantissa * 10 + (uint64_t)(*p - '0');
        ++digits;
        ++p;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            mantissa = mantissa * 10 + (uint64_t)(*p - '0');
            ++digits;
            ++fraction;
            ++p;
        }
    }
    if (digits == 0 || digits > 15 || *p == 'e' || *p == 'E' || *p == 'x' || *p == 'X') {
        return strtod(text, NULL);
    }
    double value = (double)mantissa / EXACT_POWERS_OF_TEN[fraction];
    return negative ? -value : value;
}

/* atoi, without its undefined behaviour: values beyond the int range are clamped. */
int nmea_text_to_int(const char* text)
{
    long value = strtol(text, NULL, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return (int)value;
}

void nmea_text_copy(char* field, size_t fieldSize, const char* text)
{
    if (fieldSize == 0) {
        return;
    }
    size_t length = strnlen(text, fieldSize - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}

NMEA_EXPORT int nmea_position_parse(char* text, nmea_position* position)
{
    position->minutes = 0;
    position->degrees = 0;
    if (text == NULL || text[0] == '\0') {
        return -1;
    }
    char* dot = strchr(text, '.');
    if (dot == NULL || dot - text < 2) {
        return -1;
    }
    char* minutes = dot - 2;
    position->minutes = nmea_text_to_number(minutes);
    *minutes = '\0';
    position->degrees = nmea_text_to_int(text);
    return 0;
}

NMEA_EXPORT int nmea_position_to_double(char* text, double* value)
{
    nmea_position position;
    if (nmea_position_parse(text, &position) != 0) {
        return -1;
    }
    *value = position.degrees + position.minutes / 60.0;
    return 0;
}

NMEA_EXPORT int nmea_cardinal_direction_parse(const char* text)
{
    if (text == NULL) {
        return 0;
    }
    switch (text[0]) {
    case 'N':
    case 'S':
    case 'E':
    case 'W':
        return text[0];
    default:
        return 0;
    }
}

NMEA_EXPORT int nmea_time_parse(const char* text, struct tm* time)
{
    memset(time, 0, sizeof(*time));
    if (text == NULL) {
        return -1;
    }
    const char* end = strptime(text, "%H%M%S", time);
    return (end != NULL && end - text == 6) ? 0 : -1;
}

NMEA_EXPORT int nmea_date_parse(const char* text, struct tm* time)
{
    if (text == NULL) {
        return -1;
    }
    const char* end = strptime(text, "%d%m%y", time);
    return (end != NULL && end - text == 6) ? 0 : -1;
}

NMEA_EXPORT int nmea_time_to_seconds_day(char* text, double* seconds)
{
    struct tm time;
    if (nmea_time_parse(text, &time) != 0) {
        return -1;
    }
    /* The same as the difference of the times of day: no calendar day is involved. */
    *seconds = time.tm_hour * 3600.0 + time.tm_min * 60.0 + time.tm_sec;
    return 0;
}
