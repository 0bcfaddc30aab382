/* Sentence kinds that the host parses itself when no plug-in covers them. */
#ifndef NMEA0183_PARSER_BUILTIN_SENTENCES_H
#define NMEA0183_PARSER_BUILTIN_SENTENCES_H

#include <stddef.h>

#include "nmea0183_sentences/common/sentence_table.h"

extern const nmea_sentence_kind* const NMEA_BUILTIN_KINDS[];
extern const size_t NMEA_BUILTIN_KIND_COUNT;

#endif
