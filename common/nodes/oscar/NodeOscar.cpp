// The standalone asio library, not Boost's.
#define ASIO_STANDALONE
#include "nodes/oscar/NodeOscar.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/oscar/OscarDetections.h"
#include "utils/JsonInput.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

// Receives object detections as Json text over a websocket and turns them into node outputs. The
// constructor checks the settings and starts the client thread, connect() makes the IP and port
// user values and hands over the URI, and onStart() requests the first attempt, so that order
// matters. From then on the client thread reconnects by itself and passes text messages to
// decodeJson(), which sends accepted objects one by one on output 0 and a table of tracker slots
// on output 1. onCycleTick() watches the user values and moves the connection when they change.
// onStop() joins the client thread before the base class stops.
CORVANE_NODE_KIND(NodeOscar, "oscar");

namespace {

using WsClient = websocketpp::client<websocketpp::config::asio_client>;
using websocketpp::connection_hdl;

const char* const PARSE_FAILED = "NodeOscar: Failed to parse Json data: ";

// A connection_hdl is a weak pointer without operator==. Two handles are equal when neither orders
// before the other by owner, which also works once the connection has expired.
bool sameConnection(const connection_hdl& a, const connection_hdl& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// A whole-number setting written as decimal text within [0, max].
bool wholeSetting(const Json::Value& value, const char* key, long max, long& out, std::string& error)
{
    const std::string text = TopologyFile::member(value, key);
    char* end = nullptr;
    errno = 0;
    // Empty text counts as 0 and leaves `end` null, which the test below must not dereference.
    out = text.empty() ? 0 : strtol(text.c_str(), &end, 10);
    // strtol reports overflow only through errno, and stops at the first character it can't use:
    // "80x" leaves `end` on the x and is refused, as is "70000" for a maximum of 65535.
    if (!text.empty() && (errno != 0 || *end != '\0' || out < 0 || out > max)) {
        error = std::string("Configuration error: \"") + key + "\" is not a whole number from 0 to " +
                std::to_string(max);
        return false;
    }
    return true;
}

} // namespace

// The websocket endpoint and its thread. Every attempt, timer and handler
// runs on that thread; the connection fields below are shared with the
// cycle and main threads under `m_connMutex`, never held while calling the
// endpoint.
class NodeOscar::Client
{
public:
    explicit Client(NodeOscar& node) : m_node(node)
    {
        m_endpoint.clear_access_channels(websocketpp::log::alevel::all);
        m_endpoint.clear_error_channels(websocketpp::log::elevel::all);
        // The asio transport must be initialised before start_perpetual(), run() or any connection
        // uses the endpoint.
        m_endpoint.init_asio();
        m_endpoint.set_open_handler([this](connection_hdl h) { onOpen(h); });
        m_endpoint.set_fail_handler([this](connection_hdl h) { onFail(h); });
        m_endpoint.set_close_handler([this](connection_hdl h) { onClose(h); });
        m_endpoint.set_message_handler([this](connection_hdl, WsClient::message_ptr msg) {
            if (msg && msg->get_opcode() == websocketpp::frame::opcode::text)
                m_node.decodeJson(msg->get_payload());
        });
        // Without this, run() would return as soon as no connection or timer is pending, which is
        // the case before the first attempt.
        m_endpoint.start_perpetual();
        // Started last, so the loop finds all handlers in place.
        m_thread = std::thread([this] { loop(); });
    }
    ~Client() { shutdown(); }

    void setUri(const std::string& uri)
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        m_uri = uri;
    }
    std::string uri() const
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        return m_uri;
    }

    // An attempt on the client thread.
    void requestAttempt()
    {
        // Posted because the callers are on other threads, while the attempt and the retry timer
        // belong to the client thread.
        asio::post(m_endpoint.get_io_service(), [this] { pushConnectWs(); });
    }

    // The URI changed: an open connection is closed (its close event starts
    // the attempt on the new URI); without connection or attempt, one starts.
    void uriChanged(const std::string& uri)
    {
        connection_hdl hdl;
        bool connected, idle;
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_uri = uri;
            hdl = m_hdl;
            connected = m_connected;
            idle = m_idle;
            // Set before close() is called and under the same lock as the URI: onClose() may run
            // on the client thread at once and must already see both.
            m_closeAsked = connected;
        }
        if (connected) {
            websocketpp::lib::error_code ec;
            m_endpoint.close(hdl, websocketpp::close::status::normal, "IP or port changed", ec);
            if (ec) {
                Log << m_node.getName() << ", error at close(): " << ec.message() << std::endl;
                std::lock_guard<std::mutex> lock(m_connMutex);
                // No close event follows from this call, so the flag is taken back. Otherwise a
                // later close by the server would pass for one asked for here and skip the retry
                // delay.
                m_closeAsked = false;
            }
        } else if (idle) {
            requestAttempt();
        }
        // Otherwise an attempt is pending or running; the next one takes the
        // new URI.
    }

    // Ends the event loop and joins the thread, at most CLOSE_WAIT_MS after
    // the closing handshake started; idempotent.
    void shutdown()
    {
        // The thread is no longer joinable after the first call, so the destructors can call this
        // again after onStop().
        if (!m_thread.joinable())
            return;
        // Set before anything is closed, so that the close and fail handlers start no new attempt
        // and leave the node's state alone.
        m_stopping.store(true);
        // Lets run() return by itself once the connection and the timer are gone, which is what
        // the wait below hopes for.
        m_endpoint.stop_perpetual();
        // The timer is touched on the client thread only, hence the post. Cancelling it calls its
        // handler with an error, so no attempt follows.
        asio::post(m_endpoint.get_io_service(), [this] {
            if (m_retryTimer)
                m_retryTimer->cancel();
        });
        connection_hdl hdl;
        bool connected;
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            hdl = m_hdl;
            connected = m_connected;
        }
        if (connected) {
            websocketpp::lib::error_code ec;
            m_endpoint.close(hdl, websocketpp::close::status::going_away, "Bye", ec);
            if (ec)
                Log << m_node.getName() << ", error at close(): " << ec.message() << std::endl;
            else {
                std::unique_lock<std::mutex> lock(m_connMutex);
                // The predicate covers a loop that ended before the wait began, whose notification
                // would otherwise be missed.
                m_loopDone.wait_for(lock, std::chrono::milliseconds(CLOSE_WAIT_MS), [this] { return m_loopEnded; });
            }
        }
        // A handshake the server never answers, or a close it never
        // acknowledges, must not hold the stop.
        m_endpoint.stop();
        m_thread.join();
    }

private:
    bool ending() const { return m_stopping.load() || Application::theEnd(); }
    // Tells whether an event belongs to the latest attempt. Events of a replaced connection are
    // dropped, so they can't change the state or start a second chain of retries.
    bool current(const connection_hdl& h)
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        return sameConnection(h, m_hdl);
    }

    void loop()
    {
        try {
            m_endpoint.run();
        } catch (const std::exception& e) {
            Log << m_node.getName() << ", websocket loop ended: " << e.what() << std::endl;
        }
        // Reached after an exception too, so shutdown() does not wait the full time for a loop
        // that has already ended.
        std::lock_guard<std::mutex> lock(m_connMutex);
        m_loopEnded = true;
        m_loopDone.notify_all();
    }

    void pushConnectWs()
    {
        if (ending())
            return;
        websocketpp::lib::error_code ec;
        // uri() locks m_connMutex itself, so it must be called outside the locked block below.
        // Reading it here, at each attempt, is what makes a pending retry pick up a changed URI.
        WsClient::connection_ptr con = m_endpoint.get_connection(uri(), ec);
        if (ec) {
            Log << m_node.getName() << ", error at get_connection(): " << ec.message() << std::endl;
            requestFailed();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            // Stored before connect(), since the handlers compare their handle with this one.
            // m_idle then stays false through failures and retry delays, which keeps uriChanged()
            // from starting a parallel attempt.
            m_hdl = con->get_handle();
            m_idle = false;
        }
        try {
            m_endpoint.connect(con);
        } catch (const std::exception& e) {
            Log << m_node.getName() << ", error at connect(): " << e.what() << std::endl;
            requestFailed();
        }
    }

    // For a request that could not even be made, such as one with a malformed URI. No retry is
    // scheduled; marking the client idle lets the next URI change start a new attempt.
    void requestFailed()
    {
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_idle = true;
        }
        m_node.setState(ERROR, "Connection request failed", false);
    }

    void retryLater()
    {
        // The handler also runs when the timer is cancelled, with `ec` set; only a timer that
        // expired normally leads to an attempt.
        m_retryTimer = m_endpoint.set_timer(RETRY_DELAY_MS, [this](const websocketpp::lib::error_code& ec) {
            if (!ec)
                pushConnectWs();
        });
    }

    void onOpen(connection_hdl h)
    {
        if (!current(h))
            return;
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_connected = true;
        }
        if (!ending())
            m_node.setState(OPERATIONAL, "", false);
    }

    void onFail(connection_hdl h)
    {
        if (!current(h) || ending())
            return;
        m_node.setState(ERROR, "Connection failed", false);
        retryLater();
    }

    void onClose(connection_hdl h)
    {
        if (!current(h))
            return;
        bool asked;
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_connected = false;
            // Read and cleared under one lock, so that one requested close gives one immediate
            // reconnect.
            asked = m_closeAsked;
            m_closeAsked = false;
        }
        if (ending())
            return;
        m_node.setState(ERROR, "Connection closed", false);
        websocketpp::lib::error_code ec;
        // Needed for the log only: when the handle no longer yields a connection, the reconnect
        // below still takes place.
        WsClient::connection_ptr con = m_endpoint.get_con_from_hdl(h, ec);
        if (con) {
            websocketpp::close::status::value code = con->get_remote_close_code();
            Log << m_node.getName() << " connection closed, code: " << code << " ("
                << websocketpp::close::status::get_string(code) << "), reason: " << con->get_remote_close_reason()
                << std::endl;
        }
        // A close the node asked for moves to the new URI at once; one the
        // server made waits like a failure, or a server that accepts and
        // closes at once would be hammered.
        if (asked)
            pushConnectWs();
        else
            retryLater();
    }

    NodeOscar& m_node;
    WsClient m_endpoint;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    // Client thread only.
    WsClient::timer_ptr m_retryTimer;

    mutable std::mutex m_connMutex;
    std::condition_variable m_loopDone;
    connection_hdl m_hdl;
    bool m_connected = false;
    // The node closed the connection to move it: reconnect at once.
    bool m_closeAsked = false;
    // No attempt runs or waits (the last request failed).
    bool m_idle = true;
    bool m_loopEnded = false;
    std::string m_uri;
};

NodeOscar::NodeOscar(const Json::Value& value)
    : ThreadedNode(value)
{
    for (unsigned i = 0; i < NB_SLOTS; ++i) {
        // -1 marks a free slot.
        m_tracked_ids[i] = -1;
        m_tracked_not_seen_since[i] = 0;
    }
    // From here on, each early return leaves m_client null. The other methods test for that, so a
    // node with a configuration error never connects.
    if (!NodeRevision::matches(value, 3)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    if (!readSettings(value))
        return;
    try {
        m_client.reset(new Client(*this));
    } catch (const std::exception& e) {
        Log << getName() << ", error at init: " << e.what() << std::endl;
        setState(ERROR, "Init error", true);
        return;
    }
    initialOutputs();
}

NodeOscar::~NodeOscar()
{
    // A deployment that fails after this node was built deletes it without
    // onStop: the client thread still has to end before the members go.
    if (m_client)
        m_client->shutdown();
    // The client refers to this node, so it goes before the node's own members.
    m_client.reset();
    delete m_ucIP;
    delete m_ucPort;
}

bool NodeOscar::readSettings(const Json::Value& value)
{
    m_ip = TopologyFile::member(value, "ip");
    const std::string path = TopologyFile::member(value, "servicepath");
    // An absent path keeps the value m_servicePath already has.
    if (!path.empty())
        m_servicePath = path;
    long port = 0, limit = 0;
    std::string error;
    // The port is checked first; when it is wrong the limit is not read and only the port's error
    // is reported.
    if (!wholeSetting(value, "port", 65535, port, error) || !wholeSetting(value, "distancelimit", 65535, limit, error)) {
        Log << getName() << ": " << error << std::endl;
        setState(ERROR, error, true);
        return false;
    }
    m_port = int(port);
    m_distanceLimit = uint16_t(limit);
    return true;
}

std::string NodeOscar::buildUri(const std::string& ip, int port) const
{
    // The slashes around the service path are added here, so the setting itself is written without
    // them.
    return "ws://" + ip + ":" + std::to_string(port) + "/" + m_servicePath + "/interface/detections";
}

std::string NodeOscar::uri() const
{
    return m_client ? m_client->uri() : std::string();
}

bool NodeOscar::connect()
{
    // The test of m_ucIP makes a repeated call declare the values only once.
    if (!disabled() && getState() != ERROR && m_client && !m_ucIP) {
        m_ucIP = declareStringUcDataValue("IP", m_ip, true);
        m_ucPort = declareScalarUcDataValue("Port", true, int32_t(m_port), 0, 65535, 1, PredefValues());
        // Read back because the declared value may differ from the configured one. m_ip and m_port
        // must match the URI in use, or onCycleTick() would see a change that is none.
        if (m_ucIP)
            m_ip = m_ucIP->asString();
        if (m_ucPort)
            m_port = m_ucPort->asInteger();
        m_client->setUri(buildUri(m_ip, m_port));
    }
    return ThreadedNode::connect();
}

void NodeOscar::onStart()
{
    ThreadedNode::onStart();
    if (!disabled() && getState() != ERROR && m_client)
        m_client->requestAttempt();
}

void NodeOscar::onStop()
{
    if (m_client)
        m_client->shutdown();
    ThreadedNode::onStop();
}

void NodeOscar::onCycleTick()
{
    if (!m_ucIP || !m_ucPort || !m_client)
        return;
    // Calls 1 to 19 return here and the 20th compares the values, so a change takes up to 20 ticks
    // to be noticed.
    if (++m_cycleCount <= 19)
        return;
    m_cycleCount = 0;
    MutexLock lock(m_nodeMutex);
    const std::string ip = m_ucIP->asString();
    const int port = m_ucPort->asInteger();
    if (ip == m_ip && port == m_port)
        return;
    // Remembered at once, so one change moves the connection once.
    m_ip = ip;
    m_port = port;
    const std::string uri = buildUri(ip, port);
    Log << getName() << ", WS URI changed to: " << uri << std::endl;
    m_client->uriChanged(uri);
}

// ---- Messages (client thread) ----------------------------------------------

void NodeOscar::resetObject(NodeData& out, const std::string& suffix)
{
    out["DetectionCount" + suffix] = int32_t(0);
    out["TrackerId" + suffix] = int32_t(-1);
    const std::pair<const char*, PhysicalUnit::UNIT> floats[] = {
        {"Distance", PhysicalUnit::METERS},
        {"Angle", PhysicalUnit::ANGULAR_DEGREES_180},
        {"Size", PhysicalUnit::METERS},
        {"Velocity_x", PhysicalUnit::METERS_PER_SECOND},
        {"Velocity_y", PhysicalUnit::METERS_PER_SECOND},
        {"Velocity_z", PhysicalUnit::METERS_PER_SECOND},
    };
    for (const auto& f : floats) {
        NodeDataValue& v = out[f.first + suffix];
        // NaN stands for "no measurement", as 0 would be a valid distance or speed. The cast keeps
        // the value a float.
        v = float(NAN);
        v.setUnit(f.second);
    }
}

void NodeOscar::initialOutputs()
{
    if (NodeData* out = getOutput(0)) {
        (*out)["NbObjectsProcessed"] = int32_t(0);
        resetObject(*out, "");
    }
    if (NodeData* table = getOutput(1)) {
        (*table)["NbObjectsProcessed"] = int32_t(0);
        for (unsigned i = 0; i < NB_SLOTS; ++i)
            resetObject(*table, "_" + std::to_string(i));
    }
}

void NodeOscar::freeSlot(unsigned slot)
{
    m_tracked_ids[slot] = -1;
    m_tracked_not_seen_since[slot] = 0;
    if (NodeData* table = getOutput(1))
        resetObject(*table, "_" + std::to_string(slot));
}

void NodeOscar::decodeJson(const std::string& payload)
{
    timespec now;
    Utils::now_monotonic(&now);
    // A cheap test before the parser; text with leading white space is refused too.
    if (payload.empty() || (payload[0] != '{' && payload[0] != '[')) {
        Log << PARSE_FAILED << "not a Json object" << std::endl;
        return;
    }
    Json::Value root;
    std::string errors;
    OscarDetections::Message message;
    // A message that fails here returns before the slots are aged, so bad input does not make
    // trackers expire.
    if (!JsonInput::parse(payload, root, errors) || !OscarDetections::read(root, message, errors)) {
        Log << PARSE_FAILED << errors << std::endl;
        return;
    }
    // Tracker slots not reported in the last two messages are freed.
    for (unsigned i = 0; i < NB_SLOTS; ++i) {
        // A tracker seen in message 1 has count 0; messages 2 and 3 without it raise that to 1 and
        // 2, and message 4 frees the slot before its own proposals are read. A tracker returning
        // in message 4 may therefore get another slot.
        if (m_tracked_not_seen_since[i] > 1)
            freeSlot(i);
        else
            ++m_tracked_not_seen_since[i];
    }
    // Such a message has still aged the slots above, but sends nothing.
    if (!message.hasProposals)
        return;
    NodeData* out = getOutput(0);
    NodeData* table = getOutput(1);
    int32_t processed = 0;
    // Counted ahead of the sends, so each object on output 0 already carries the total. With a
    // limit of 50, distances 10, 49.9 and 50 give 2.
    for (const OscarDetections::Proposal& p : message.proposals)
        if (p.hasDistance && p.distance < m_distanceLimit)
            ++processed;
    for (NodeData* d : {out, table}) {
        if (d) {
            (*d)["NbObjectsProcessed"] = processed;
            (*d)["KLV_TS"] = now;
        }
    }
    if (message.proposals.empty()) {
        // An explicitly empty list frees the slots at once, without the two messages of grace.
        for (unsigned i = 0; i < NB_SLOTS; ++i)
            freeSlot(i);
        if (out) {
            resetObject(*out, "");
            send(out, 0);
        }
    }
    for (const OscarDetections::Proposal& p : message.proposals) {
        // Written as a negated "less than" so that a NaN distance is skipped as well, in line with
        // the count above.
        if (!p.hasDistance || !(p.distance < m_distanceLimit))
            continue;
        if (out) {
            writeObject(*out, "", p);
            send(out, 0);
        }
        int slot = -1;
        // All slots are searched for the known tracker before a free one is claimed. With ids -1
        // and 7 in slots 0 and 1, tracker 7 must find slot 1 and not take slot 0 as a second
        // place.
        for (unsigned i = 0; i < NB_SLOTS && slot < 0; ++i)
            if (m_tracked_ids[i] == p.trackerId)
                slot = int(i);
        for (unsigned i = 0; i < NB_SLOTS && slot < 0; ++i)
            if (m_tracked_ids[i] == -1) {
                slot = int(i);
                m_tracked_ids[i] = p.trackerId;
            }
        // With every slot taken by other trackers, the object has gone out on output 0 but is left
        // out of the table.
        if (slot < 0)
            continue;
        m_tracked_not_seen_since[slot] = 0;
        if (table)
            writeObject(*table, "_" + std::to_string(slot), p);
    }
    // Sent once per message, after all slots are written, and also when no proposal was within the
    // limit.
    if (table)
        send(table, 1);
}

void NodeOscar::writeObject(NodeData& out, const std::string& suffix, const OscarDetections::Proposal& p)
{
    out["DetectionCount" + suffix] = p.detectionCount;
    out["TrackerId" + suffix] = int32_t(p.trackerId);
    out["Distance" + suffix] = p.distance;
    out["Angle" + suffix] = p.angle;
    out["Size" + suffix] = p.size;
    out["Velocity_x" + suffix] = p.velocity[0];
    // The camera's y and z axes point the other way.
    out["Velocity_y" + suffix] = -p.velocity[1];
    out["Velocity_z" + suffix] = -p.velocity[2];
}
