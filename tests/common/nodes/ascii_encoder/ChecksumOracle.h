#pragma once
// Checksums computed outside the program for the encoder tests: python3's
// crcmod (CRC-8, CRC-16) and a plain XOR, through checksum_oracle.py.

#include "../../support/TestSupport.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include "corvane_test_paths.h"

// The checksums of python3's crcmod (CRC-8, CRC-16) and an XOR, one per
// (kind, bytes) pair.
inline std::vector<std::string> oracle(const std::vector<std::pair<std::string, std::string>>& cases)
{
    testsupport::TempDir dir;
    std::string in = dir.path() + "/cases.txt";
    {
        std::ofstream f(in);
        for (const auto& c : cases) {
            f << c.first << ' ';
            for (unsigned char b : c.second) {
                char h[3];
                snprintf(h, sizeof h, "%02x", b);
                f << h;
            }
            f << '\n';
        }
    }
    std::string cmd = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/ascii_encoder/checksum_oracle.py < " + in;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    char line[64];
    while (p && fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        out.push_back(l);
    }
    if (p)
        pclose(p);
    return out;
}

