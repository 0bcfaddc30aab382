#include "web/WSClient.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/Thread.h"
#include "web/WSJson.h"

#include <civetweb.h>

#include <cstdlib>

std::atomic<size_t> WSClient::m_maxBytes{32u * 1024u * 1024u};
std::atomic<uint32_t> WSClient::m_maxLagMs{10000};

// Drains one client's queue onto its connection.
class WSClientWriter : public Thread
{
public:
    WSClientWriter(WSClient* client, const std::string& name) : Thread(name, false, 0, 262144), m_client(client) {}

protected:
    void exec() override
    {
        while (WSClient::Text t = m_client->next()) {
            const bool ok = m_client->sendString(*t);
            m_client->written();
            // A write that failed or timed out may have left part of a
            // frame on the connection: nothing sensible can follow it.
            if (!ok)
                m_client->drop("write failed");
        }
        // Tell the browser why it hears no more, when its connection can
        // still take a frame; it may reconnect. Status 1008: the client broke
        // the unit's rule on how far behind it may be; the unit itself is
        // sound and serves the others (1011 would say it was not).
        if (m_client->isDropped()) {
            static const char reason[] = "\x03\xf0too far behind";
            m_client->sendClose(std::string(reason, sizeof(reason) - 1));
        }
    }

private:
    WSClient* m_client;
};

namespace {
uint64_t nowMs()
{
    timespec t;
    Utils::now_monotonic(&t);
    return Utils::timespec2msec(&t);
}

// How long the server waits on a connection that takes nothing before it
// gives a write up (its own default when not set).
uint64_t stallMs(const mg_connection* conn)
{
    const long option = atol(mg_get_option(mg_get_context(conn), "request_timeout_ms"));
    return option > 0 ? uint64_t(option) : 30000;
}
} // namespace

WSClient::WSClient(mg_connection* conn, uint64_t serial, const std::string& peer)
    : m_conn(conn),
      m_serial(serial),
      m_peer(peer),
      m_pSubscribedDataField(20000),
      m_pSubscribedNodeDataField(2048),
      m_pSubscribedUCDataField(2000)
{
    MutexAttr::pthread_mutex_robust_init(&m_queueMutex);
    pthread_cond_init(&m_queueCond, nullptr);
    const uint32_t sizes[NB_TURN_KINDS] = {20000, 20000, 2048, 2000};
    for (int k = 0; k < NB_TURN_KINDS; ++k)
        m_pending[k] = new Bitfield(sizes[k]);
    m_pWriter = new WSClientWriter(this, "WsClient-" + std::to_string(serial));
    m_pWriter->start();
}

WSClient::~WSClient()
{
    stopWriter();
    delete m_pWriter;
    for (Bitfield* b : m_pending)
        delete b;
    pthread_cond_destroy(&m_queueCond);
    pthread_mutex_destroy(&m_queueMutex);
}

void WSClient::stopWriter()
{
    if (!m_pWriter)
        return;
    {
        MutexLock lock(m_queueMutex);
        m_stop = true;
        pthread_cond_broadcast(&m_queueCond);
    }
    m_pWriter->join();
}

void WSClient::setLimits(size_t maxBytes, uint32_t maxLagMs)
{
    m_maxBytes.store(maxBytes);
    m_maxLagMs.store(maxLagMs);
}

bool WSClient::sendString(const std::string& text)
{
    // The frame is written here rather than by mg_websocket_write: the
    // server gives a write up once the connection has taken nothing for its
    // request time-out (a few seconds), and mg_websocket_write cannot then
    // say how much of the frame went out. A browser that stalls longer (a
    // wireless hand-over) is behind, not gone: the rest of the frame goes
    // out when it reads again, unless it stays behind past the lag limit.
    char header[10];
    size_t headerSize = 2;
    header[0] = char(0x80 | MG_WEBSOCKET_OPCODE_TEXT);
    if (text.size() < 126) {
        header[1] = char(text.size());
    } else if (text.size() <= 0xFFFF) {
        header[1] = char(126);
        headerSize = 4;
    } else {
        header[1] = char(127);
        headerSize = 10;
    }
    for (size_t i = 2; i < headerSize; ++i)
        header[i] = char(uint64_t(text.size()) >> (8 * (headerSize - 1 - i)));
    mg_lock_connection(m_conn);
    if (m_closeSent) {
        // The connection is ending: what is left is not sent, and that is
        // no failure of the client.
        mg_unlock_connection(m_conn);
        return true;
    }
    const bool ok = writeAll(header, headerSize) && writeAll(text.data(), text.size());
    m_frameCut = m_frameCut || !ok;
    mg_unlock_connection(m_conn);
    return ok;
}

bool WSClient::writeAll(const char* data, size_t size)
{
    while (size > 0) {
        const uint64_t before = nowMs();
        const int n = mg_write(m_conn, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        // Nothing taken: a connection that failed or closed says so at
        // once, one that stalled only after the server's wait.
        const uint64_t now = nowMs();
        if (now - before < stallMs(m_conn))
            return false;
        MutexLock lock(m_queueMutex);
        if (m_stop || !checkLagLocked(now))
            return false;
    }
    return true;
}

void WSClient::sendClose(const std::string& payload)
{
    mg_lock_connection(m_conn);
    if (!m_closeSent && !m_frameCut) {
        m_closeSent = true;
        mg_websocket_write(m_conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload.data(), payload.size());
    }
    mg_unlock_connection(m_conn);
}

void WSClient::publishEvt(const std::string& event, const std::string& messageJson)
{
    queue(std::make_shared<const std::string>(WSJson::event(event, messageJson)));
}

size_t WSClient::queuedMessages() const
{
    MutexLock lock(m_queueMutex);
    return m_queue.size();
}

size_t WSClient::queuedMessages(TurnKind kind) const
{
    MutexLock lock(m_queueMutex);
    size_t n = 0;
    for (const Entry& e : m_queue)
        n += e.kind == kind;
    return n;
}

uint64_t WSClient::writingForMs() const
{
    MutexLock lock(m_queueMutex);
    return m_writing ? nowMs() - m_writeStartMs : 0;
}

bool WSClient::checkLagLocked(uint64_t now)
{
    if (m_dropped.load())
        return false;
    uint64_t oldest = now;
    if (m_writing)
        oldest = m_writeStartMs;
    else if (!m_queue.empty())
        oldest = m_queue.front().queuedMs;
    uint64_t lag = now - oldest;
    if (m_queuedBytes <= m_maxBytes.load() && lag <= m_maxLagMs.load())
        return true;
    Log << "WSServer: client " << m_peer << " dropped, too far behind (" << m_queue.size() << " messages, "
        << m_queuedBytes << " bytes, " << lag << " ms)" << std::endl;
    dropLocked();
    return false;
}

void WSClient::drop(const char* why)
{
    MutexLock lock(m_queueMutex);
    if (m_dropped.load())
        return;
    Log << "WSServer: client " << m_peer << " dropped, " << why << std::endl;
    dropLocked();
}

void WSClient::dropLocked()
{
    m_dropped.store(true);
    m_queue.clear();
    m_queuedBytes = 0;
    for (int k = 0; k < NB_TURN_KINDS; ++k) {
        m_hasPending[k] = false;
        m_pending[k]->reset();
    }
    pthread_cond_broadcast(&m_queueCond);
}

void WSClient::pushLocked(const Text& text, TurnKind kind)
{
    m_queue.push_back(Entry{text, kind, nowMs()});
    m_queuedBytes += text->size();
    pthread_cond_signal(&m_queueCond);
}

bool WSClient::queue(const Text& text)
{
    MutexLock lock(m_queueMutex);
    if (m_dropped.load() || m_stop)
        return false;
    pushLocked(text, DISCRETE);
    return checkLagLocked(nowMs());
}

bool WSClient::pendingTurn(TurnKind kind, Bitfield& ids) const
{
    MutexLock lock(m_queueMutex);
    if (!m_hasPending[kind])
        return false;
    ids |= *m_pending[kind];
    return true;
}

bool WSClient::queueTurn(TurnKind kind, const Text& text, const Bitfield& ids)
{
    MutexLock lock(m_queueMutex);
    if (m_dropped.load() || m_stop)
        return false;
    bool replaced = false;
    if (m_hasPending[kind]) {
        for (Entry& e : m_queue)
            if (e.kind == kind) {
                m_queuedBytes = m_queuedBytes - e.text->size() + text->size();
                e.text = text;
                replaced = true;
                break;
            }
    }
    if (!replaced)
        pushLocked(text, kind);
    *m_pending[kind] = ids;
    m_hasPending[kind] = true;
    return checkLagLocked(nowMs());
}

WSClient::Text WSClient::next()
{
    MutexLock lock(m_queueMutex);
    while (m_queue.empty() && !m_stop && !m_dropped.load())
        pthread_cond_wait(&m_queueCond, &m_queueMutex);
    if (m_stop || m_dropped.load())
        return Text();
    Entry e = m_queue.front();
    m_queue.pop_front();
    m_queuedBytes -= e.text->size();
    if (e.kind != DISCRETE) {
        m_hasPending[e.kind] = false;
        m_pending[e.kind]->reset();
    }
    m_writing = true;
    m_writeStartMs = nowMs();
    return e.text;
}

void WSClient::written()
{
    MutexLock lock(m_queueMutex);
    m_writing = false;
}
