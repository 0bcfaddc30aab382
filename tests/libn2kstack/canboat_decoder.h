// The public canboat decoder (npm @canboat/canboatjs in tools/npm) run over a
// candump log, as an independent check of what went on the bus.
#ifndef CANBOAT_DECODER_H
#define CANBOAT_DECODER_H

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test_paths.h"

namespace canboat {

inline const std::string& modulesDir()
{
    static const std::string dir = std::string(CORVANE_SOURCE_DIR) + "/tools/npm/node_modules";
    return dir;
}

inline bool decoderAvailable()
{
    return std::filesystem::exists(modulesDir() + "/@canboat/canboatjs") && system("node --version >/dev/null 2>&1") == 0;
}

// Standard output of a shell command.
inline std::string runCommand(const std::string& cmd)
{
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    pclose(p);
    return text;
}

// One JSON value per line of text; lines that do not parse are left out.
inline std::vector<Json::Value> jsonLines(const std::string& text)
{
    std::vector<Json::Value> out;
    std::istringstream lines(text);
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(lines, line)) {
        Json::Value v;
        std::string errs;
        std::istringstream in(line);
        if (Json::parseFromStream(builder, in, &v, &errs))
            out.push_back(v);
    }
    return out;
}

// Decoded messages of a candump log, in order.
inline std::vector<Json::Value> decode(const std::string& log)
{
    return jsonLines(runCommand("node " + std::string(CORVANE_SOURCE_DIR) + "/tests/libn2kstack/canboat_decode.js " +
                                modulesDir() + " " + log));
}

// Decoding a log starts a node process: checking once a second is enough.
template <typename F>
bool everySecond(F cond, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

} // namespace canboat

#endif
