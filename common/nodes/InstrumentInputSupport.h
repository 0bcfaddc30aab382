#pragma once
// What the input nodes of instrument processors ("h5000-ws", "wtp",
// "sailnet_in") share: the variable numbers of their "vars" setting, and
// calls into their Qt clients, which live on the main thread's event loop.

#include "nodes/TopologyFile.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <json/value.h>
#include <string>
#include <utility>
#include <vector>

namespace InstrumentInput {

// The "id" of every element of "vars", in order, duplicates kept: decimal
// text (or a number) read in base 10; text that is not a number, or a
// number outside 0..4294967295, reads 0.
inline std::vector<uint32_t> varIds(const Json::Value& object)
{
    std::vector<uint32_t> ids;
    const Json::Value& vars = TopologyFile::at(object, "vars");
    if (!vars.isArray())
        return ids;
    for (const Json::Value& v : vars) {
        const std::string text = TopologyFile::member(v, "id");
        errno = 0;
        const long long n = strtoll(text.c_str(), nullptr, 10);
        ids.push_back(errno == 0 && n >= 0 && n <= 0xFFFFFFFFLL ? uint32_t(n) : 0);
    }
    return ids;
}

// Runs `fn` on the thread of `target` (the main thread for the clients):
// at once when called there, otherwise queued onto that thread's event loop.
inline void onObjectThread(QObject* target, std::function<void()> fn)
{
    if (!target)
        return;
    if (QThread::currentThread() == target->thread())
        fn();
    else
        QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

} // namespace InstrumentInput
