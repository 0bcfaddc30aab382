/*
 * Pumps one NMEA 2000 handle on its own thread until a stop, and turns the first unexpected result
 * into a log line and the owner's ERROR state.
 */
#include "nodes/n2k/ThreadN2kHandle.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/ThreadedNode.h"
#include "nodes/n2k/NodeN2kHandle.h"

#include <sstream>

ThreadN2kHandle::ThreadN2kHandle(const std::string& name, ThreadedNode* owner, nmea2000_handle handle)
    : Companion(owner)
    , Thread(name, true, NodeN2kHandle::THREAD_PRIORITY)
    , m_handle(handle)
{
}

void ThreadN2kHandle::exec()
{
    while (!Application::theEnd() && !isStopped()) {
        const nmea2000_status r = nmea2000_pool(m_handle);
        // Both results go straight back to the stop test, so a stop takes effect between two pool
        // calls.
        if (r == N2K_OK || r == N2K_ERR_RX_EMPTY)
            continue;
        std::stringstream reason;
        reason << "NMEA 2000 stack stopped reading the bus (result " << r << ")";
        Log << getName() << ": " << reason.str() << std::endl;
        setState(NodeBase::ERROR, reason, false);
        return;
    }
}
