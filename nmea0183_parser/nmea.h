/*
 * NMEA 0183 parser host: splits one sentence into a typed record.
 *
 * A sentence is matched by its identifier (the address field without talker,
 * such as "GGA", or a whole proprietary address such as "PGOEX") either to a
 * sentence plug-in (sentence_<kind>.so, loaded from the plug-in directory) or
 * to one of the host's own parsers (BWC, DBT, DPT, HDM, KALVO, OSD, PHLIN,
 * PHSPD, PRDID, VDO, VHW, VTG).
 *
 * Plug-in directory, first one set wins:
 *   nmea_set_plugin_dir(dir), the environment variable CORVANE_NMEA_PLUGIN_DIR,
 *   $CORVANE_ROOT/lib/nmea, then nmea/ beside the host library itself (lib/nmea
 *   of an installation root).
 *
 * Thread safety: nmea_parse and nmea_free may be called from any thread.
 */
#ifndef NMEA0183_PARSER_NMEA_H
#define NMEA0183_PARSER_NMEA_H

#include "nmea0183_parser/nmea_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest sentence accepted, in bytes (the line end included). */
#define NMEA_MAX_SENTENCE_LENGTH 1024

/*
 * Parses `length` bytes of `sentence` (a trailing CR LF is allowed; parsing also
 * stops at a NUL byte). With `check_checksum` 1 the sentence must end with a
 * '*' and two hexadecimal digits that match the XOR of its bytes between the
 * start character ('$' or '!') and the '*'; with 0 a checksum is not tested.
 * `user` is not used by the host.
 *
 * Returns a record (header first) that the caller releases with nmea_free, or
 * NULL when the sentence is not accepted: malformed, unknown identifier, bad
 * checksum, or no memory. Fields missing from the sentence keep their defaults
 * (NaN for doubles, empty texts, NULL text pointers). Text pointers in the
 * record stay valid until nmea_free.
 */
nmea_s* nmea_parse(const char* sentence, int length, int check_checksum, void* user);

/* Releases a record returned by nmea_parse; NULL is ignored. */
void nmea_free(nmea_s* record);

/*
 * Loads the plug-ins of `dir` (NULL: the default lookup above) and uses them
 * for the following calls of nmea_parse. Returns the number of plug-ins
 * loaded. Plug-ins once loaded stay loaded, so records of earlier calls stay
 * valid.
 */
int nmea_set_plugin_dir(const char* dir);

/* The plug-in directory in use (loads the plug-ins when not done yet). */
const char* nmea_plugin_dir(void);

#ifdef __cplusplus
}
#endif

#endif
