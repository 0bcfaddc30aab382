// Routes for graph pages, recording, restart, version and node queries.

#include "web/WebHandler.h"

#include "Application.h"
#include "ThreadPeon.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeBase.h"
#include "nodes/nmea0183/NodeNMEA0183.h"
#include "web/GraphsPages.h"
#include "web/WebHooks.h"
#include "web/WebRequest.h"

#include <cstdio>

namespace {

// Counted in bytes, after the escapes are undone: 1024 is accepted, 1025 refused.
constexpr size_t MAX_NOTE_LEN = 1024;

// Gives Application::reboot the void*(void*) form that RebootHandler hands to ThreadPeon::push().
void* rebootJob(void* arg)
{
    Application::reboot(arg);
    return nullptr;
}

bool isRecording()
{
    const WebHooks::Recorder& recorder = WebHooks::recorder();
    // The hook is tested before it is called; without a recorder the answer is "not recording",
    // which StatusHandler and CurrentRecNote rely on.
    return recorder.isRecording && recorder.isRecording();
}

} // namespace

// ---- Graph pages ----

namespace {

// False, with the refusal naming the member, when a member of the page
// description has the wrong type: nothing of the request is then applied.
bool pageMembersTyped(mg_connection* conn, const Json::Value& page)
{
    // The refusal is already sent from here, so a caller that gets false just returns and must not
    // reply again.
    const std::string wrong = GraphsPages::wrongMember(page);
    if (wrong.empty())
        return true;
    Web::replyError(conn, 400, wrong);
    return false;
}

} // namespace

bool GraphPagesHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    Web::replyJson(conn, GraphsPages::toJson());
    return true;
}

bool GraphDurationsHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    Json::Value out(Json::arrayValue);
    // The durations come from an unordered map, so the list is not sorted and a client that needs
    // an order has to sort it.
    for (const auto& d : GraphsPages::getPossibleDurations())
        out.append(Json::UInt(d.first));
    Web::replyJson(conn, out);
    return true;
}

bool GraphPageHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    std::string body;
    Json::Value root;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE) ||
        !Web::parseJsonBody(conn, body, "GraphPageHandler", root) || !pageMembersTyped(conn, root))
        return true;
    // Covers each refusal of createPage(), a failed save included; the precise reason goes only to
    // the log.
    if (!GraphsPages::createPage(root)) {
        Web::replyError(conn, 400, "Failed to create graph page");
        return true;
    }
    // The page is read back under the registry's lock: another request may
    // delete it as soon as it exists. A made page has a text name.
    const Json::Value page = GraphsPages::getPageJson(root["name"].asString());
    Web::replyJson(conn, page);
    // Publishes the page as stored, the same JSON as the reply, not the request. Both are null if
    // the page was deleted in the meantime.
    WebHooks::publish("graphpage-created", page);
    return true;
}

bool GraphPageHandler::__handlePut(CivetServer*, mg_connection* conn)
{
    std::string body;
    Json::Value root;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE) ||
        !Web::parseJsonBody(conn, body, "GraphPageHandler", root))
        return true;
    // The name is required here because the type check below accepts a description without one.
    if (!root.isMember("name") || !root["name"].isString()) {
        Web::replyError(conn, 400, "Graph page creation need a 'name' parameter");
        return true;
    }
    if (!pageMembersTyped(conn, root))
        return true;
    const std::string name = root["name"].asString();
    // Looked up first only to give an unknown page its own message. The lock is released in
    // between, so updatePage() checks again and may still refuse a page deleted meanwhile.
    if (GraphsPages::getPagesList().count(name) == 0) {
        Web::replyError(conn, 409, "Unknown graph page");
        return true;
    }
    if (!GraphsPages::updatePage(name, root)) {
        Web::replyError(conn, 409, "Failed to update graph page content");
        return true;
    }
    Web::replyOk(conn);
    // Publishes the request itself, which may hold only the changed members, unlike a creation,
    // which publishes the whole page.
    WebHooks::publish("graphpage-updated", root);
    return true;
}

bool GraphPageHandler::__handleDelete(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    std::string name;
    // A "name" parameter wins; only without one is the body parsed as JSON, so clients may use
    // either form.
    if (!Web::getParam(conn, body, "name", name)) {
        Json::Value root;
        if (!Web::parseJsonBody(conn, body, "GraphPageHandler", root))
            return true;
        if (!root.isMember("name") || !root["name"].isString()) {
            Web::replyError(conn, 400, "Graph page deletion need a 'name' parameter");
            return true;
        }
        name = root["name"].asString();
    }
    if (!GraphsPages::deletePage(name)) {
        Web::replyError(conn, 409, "Failed to delete graph page");
        return true;
    }
    Web::replyOk(conn);
    // Only the name is published, since the page no longer exists.
    WebHooks::publish("graphpage-deleted", Json::Value(name));
    return true;
}

// ---- Recording ----

bool ToggleRecordHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    const WebHooks::Recorder& recorder = WebHooks::recorder();
    if (!recorder.toggle) {
        Web::replyError(conn, 409, "No data recorder");
        return true;
    }
    if (!recorder.toggle()) {
        // Asked only after the toggle failed. A reason such as "disk full" gives "Cannot record:
        // disk full"; an empty reason or a missing hook gives the message about the queue.
        const std::string cannot = recorder.cannotRecord ? recorder.cannotRecord() : std::string();
        Web::replyError(conn, 503, cannot.empty() ? "Recording request could not be queued" : "Cannot record: " + cannot);
        return true;
    }
    Web::replyOk(conn);
    return true;
}

bool StatusHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    Web::replyOk(conn, isRecording() ? "{\"recording\" : true}" : "{\"recording\" : false}");
    return true;
}

namespace {

// Undoes the escapes of a compact JSON text: \n, \t and \\ become their
// character; any other escaped character is dropped with its backslash; a
// final lone backslash stays.
std::string unescapeNote(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        // Takes the escaped character together with its backslash, so the second backslash of a
        // pair cannot start a new escape: a backslash, a backslash and an n become a backslash and
        // an n, not a line break.
        const char next = text[++i];
        if (next == 'n')
            out += '\n';
        else if (next == 't')
            out += '\t';
        else if (next == '\\')
            out += '\\';
    }
    return out;
}

} // namespace

bool CurrentRecNote::__handlePost(CivetServer*, mg_connection* conn)
{
    std::string body;
    Json::Value root;
    if (!Web::readHttpBody(conn, body, Web::NOTE_BODY_SIZE) ||
        !Web::parseJsonBody(conn, body, "CurrentRecNote", root))
        return true;
    std::string note;
    const Json::Value& given = root["note"];
    // A note is a text: a number or a list would be written as its JSON form.
    if (!given.isNull() && !given.isString()) {
        Web::replyError(conn, 400, "\"note\" is not a text");
        return true;
    }
    if (given.isString()) {
        note = unescapeNote(Web::compactJson(given));
        if (!note.empty() && note[0] == '"') {
            note.erase(0, 1);
            // The size is unsigned: for a length below 2 the subtraction would wrap to a huge
            // number and resize() would throw, so the note becomes empty instead.
            note.resize(note.size() >= 2 ? note.size() - 2 : 0);
        }
    }
    if (note.size() > MAX_NOTE_LEN) {
        Web::replyError(conn, 405, "note parameter too long");
        return true;
    }
    // Tested after the note itself, so a note that is too long or not a text gets its own error
    // even when nothing is being recorded.
    if (!isRecording()) {
        Web::replyError(conn, 409, "data logger is stopped");
        return true;
    }
    const WebHooks::Recorder& recorder = WebHooks::recorder();
    // The recorder has the last word: recording may end after the test above, and the refusal is
    // then reported here.
    if (!recorder.updateNote || !recorder.updateNote(note)) {
        Web::replyError(conn, 409, "Failed to update note for current record");
        return true;
    }
    Web::replyOk(conn);
    return true;
}

// ---- System ----

bool RebootHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    // The reply goes out before the job is queued, as the restart could cut the connection first.
    // A job that cannot be queued can therefore only be logged.
    Web::replyOk(conn);
    if (!ThreadPeon::push("bool RebootHandler::__handlePost(CivetServer*, mg_connection*)", "Application::reboot",
                          rebootJob, nullptr, false))
        Log << "ERROR, RebootHandler: the restart could not be queued, the unit goes on" << std::endl;
    return true;
}

bool VersionHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    char text[128];
    // snprintf never writes past the buffer and always ends the text. The fixed part takes 16
    // characters, which leaves room for a tag of up to 111.
    snprintf(text, sizeof text, "{\"git_tag\" : \"%s\"}", Application::VERSION_TAG);
    Web::replyOk(conn, text);
    return true;
}

// ---- Node queries ----

bool PythonHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    std::string body, name;
    if (!nameParam(conn, body, name))
        return true;
    NodeBase* node = findNode(conn, name, "Unknown python node: ");
    if (!node)
        return true;
    const WebHooks::Python& python = WebHooks::python();
    // A missing isKind hook counts as a wrong kind, so without Python support every node found is
    // refused with 409.
    if (!python.isKind || !python.isKind(node)) {
        Web::replyError(conn, 409, "Wrong node kind: " + name);
        return true;
    }
    // Without a status hook the reply is a JSON null, not an error.
    Web::replyJson(conn, python.getPythonStatus ? python.getPythonStatus(node) : Json::Value());
    return true;
}

bool IxBlueHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    Json::Value (*protocols)() = WebHooks::ixBlueProtocols();
    // Without a hook the list is empty, so the client gets an array either way.
    Web::replyJson(conn, protocols ? protocols() : Json::Value(Json::arrayValue));
    return true;
}

bool Nmea0183Handler::__handleGet(CivetServer*, mg_connection* conn)
{
    Web::replyJson(conn, NodeNMEA0183::getPrefixes());
    return true;
}
