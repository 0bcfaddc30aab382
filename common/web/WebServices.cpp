#include "web/WebServices.h"

#include "ApplicationServices.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "nodes/probe/ThreadProbes.h"
#include "web/GraphsPages.h"
#include "web/ThreadWebServer.h"
#include "web/WSServer.h"
#include "web/WebHooks.h"

namespace WebServices {

namespace {

// Runs after the stop flag is set and before the graph is deleted: route
// handlers already past their stop-flag test still read nodes, so wait for
// them to leave.
void probesDestroy()
{
    ThreadProbes::destroy();
    ThreadWebServer::waitRequestsDone(2000);
}

} // namespace

void install()
{
    ApplicationServices::Hooks hooks = ApplicationServices::get();
    hooks.graphsPagesCreate = GraphsPages::create;
    hooks.graphsPagesDestroy = GraphsPages::destroy;
    hooks.webServerCreate = ThreadWebServer::create;
    hooks.webServerDestroy = ThreadWebServer::destroy;
    hooks.probesCreate = ThreadProbes::create;
    hooks.probesDestroy = probesDestroy;
    hooks.wsServerCreate = WSServer::create;
    hooks.wsServerStop = WSServer::stop;
    hooks.wsServerDestroy = WSServer::destroy;
    ApplicationServices::set(hooks);

    WebHooks::Recorder recorder;
    recorder.isRecording = ThreadDataLogger::isRecording;
    recorder.toggle = ThreadDataLogger::toggleStatus;
    recorder.updateNote = ThreadDataLogger::updateNote;
    recorder.cannotRecord = ThreadDataLogger::cannotRecord;
    WebHooks::setRecorder(recorder);
}

} // namespace WebServices
