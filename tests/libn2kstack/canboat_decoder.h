// The public canboat decoder (npm @canboat/canboatjs in tools/npm) run over a
// candump log, as an independent check of what went on the bus.
#ifndef CANBOAT_DECODER_H
#define CANBOAT_DECODER_H

#include <json/json.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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

// A decoder script (canboat_decode.js, or one built on candump_follow.js)
// following a candump log as it grows: each call of sync() decodes only the
// lines added since the last one. Polling a growing log once a second
// costs little this way, where decoding it whole each time grows with it.
class Follower
{
public:
    Follower(const std::string& script, const std::string& log, const std::vector<std::string>& options)
    {
        int in[2], out[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
            return;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> args = {"node", script, modulesDir(), log};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--follow");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[1], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[1]);
        close(out[1]);
        m_to = in[0];
        m_from = out[0];
    }
    ~Follower()
    {
        if (m_to >= 0)
            close(m_to); // the decoder ends with its input
        if (m_from >= 0)
            close(m_from);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Decodes up to the log's last complete line; false when the decoder is
    // gone (what it decoded stays).
    bool sync()
    {
        if (m_pid <= 0 || send(m_to, "\n", 1, MSG_NOSIGNAL) != 1)
            return false;
        Json::CharReaderBuilder builder;
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl == std::string::npos) {
                pollfd p{m_from, POLLIN, 0};
                char chunk[65536];
                ssize_t n = poll(&p, 1, 120000) == 1 ? read(m_from, chunk, sizeof(chunk)) : -1;
                if (n <= 0)
                    return false;
                m_buffer.append(chunk, size_t(n));
                continue;
            }
            const std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            Json::Value v;
            std::string errs;
            std::istringstream in(line);
            if (!Json::parseFromStream(builder, in, &v, &errs))
                continue;
            if (v.isMember("synced"))
                return true;
            if (v.isMember("reset"))
                m_messages.clear();
            else
                m_messages.push_back(v);
        }
    }
    const std::vector<Json::Value>& messages() const { return m_messages; }

private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
    std::vector<Json::Value> m_messages;
};

// The messages `script` decoded from the candump log `log` so far (its
// options `options`, separated by spaces), in order. One decoder per script,
// log and options follows the log; those of logs that are gone are ended.
inline std::vector<Json::Value> follow(const std::string& script, const std::string& log,
                                       const std::string& options = "")
{
    static std::mutex lock;
    // By log, script and options.
    static std::map<std::tuple<std::string, std::string, std::string>, std::unique_ptr<Follower>> followers;
    std::lock_guard<std::mutex> hold(lock);
    for (auto it = followers.begin(); it != followers.end();)
        it = std::filesystem::exists(std::get<0>(it->first)) ? std::next(it) : followers.erase(it);
    std::vector<std::string> words;
    std::istringstream split(options);
    for (std::string w; split >> w;)
        words.push_back(w);
    std::unique_ptr<Follower>& f = followers[{log, script, options}];
    if (!f)
        f.reset(new Follower(script, log, words));
    if (!f->sync()) {
        const std::vector<Json::Value> out = f->messages();
        f.reset(); // the next call starts a new decoder from the log's start
        return out;
    }
    return f->messages();
}

// Decoded messages of a candump log, in order.
inline std::vector<Json::Value> decode(const std::string& log)
{
    return follow(std::string(CORVANE_SOURCE_DIR) + "/tests/libn2kstack/canboat_decode.js", log);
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
