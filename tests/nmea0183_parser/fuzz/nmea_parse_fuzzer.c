/* libFuzzer entry: any bytes, with and without the checksum test, give a record or none. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nmea0183_parser/nmea.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int loaded = 0;
    if (!loaded) {
        nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR);
        loaded = 1;
    }
    if (size == 0 || size > 4096) {
        return 0;
    }
    /* The first byte picks the checksum flag; the rest is the sentence, without a terminator. */
    char* sentence = malloc(size - 1 > 0 ? size - 1 : 1);
    if (sentence == NULL) {
        return 0;
    }
    memcpy(sentence, data + 1, size - 1);
    nmea_s* record = nmea_parse(sentence, (int)(size - 1), data[0] & 1, NULL);
    nmea_free(record);
    free(sentence);
    return 0;
}
