// Reads sentences, one a line, and prints each record as one JSON line ("null" when rejected).
// Usage: nmea_dump [--no-checksum] [--plugins <dir>] < sentences
#include <cstring>
#include <iostream>
#include <string>

#include "nmea0183_parser/nmea.h"
#include "record_fields.h"

int main(int argc, char** argv)
{
    int checksum = 1;
    const char* plugins = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-checksum") == 0) {
            checksum = 0;
        } else if (std::strcmp(argv[i], "--plugins") == 0 && i + 1 < argc) {
            plugins = argv[++i];
        } else {
            std::cerr << "usage: nmea_dump [--no-checksum] [--plugins <dir>]" << std::endl;
            return 2;
        }
    }
    nmea_set_plugin_dir(plugins);
    std::string line;
    while (std::getline(std::cin, line)) {
        line += "\r\n";
        nmea_s* record = nmea_parse(line.c_str(), static_cast<int>(line.size()), checksum, nullptr);
        std::cout << (record != nullptr ? nmea_test::recordToJson(record) : std::string("null")) << '\n';
        nmea_free(record);
    }
    return 0;
}
