/*
 * Listens on a UDP port and keeps two running records, the sails and the test phase, which each
 * message updates in part. The loop in exec() waits for a datagram, has OBAMessage::apply() change
 * the records, then copies the changed one into its output buffer and hands that to the owner. The
 * records belong to the thread's loop and are used without a lock.
 */
#include "nodes/OBA/ThreadOBA.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/ThreadedNode.h"
#include "utils/network/SocketUtils.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const LINK_ERROR = "Unable to create the communication link";

// The owner's output buffer `output`, or `own` named `group`.
NodeData* record(ThreadedNode* owner, uint8_t output, NodeData& own, const char* group)
{
    NodeData* out = owner ? owner->getOutput(output) : nullptr;
    if (out)
        return out;
    own.setGroup(group);
    return &own;
}

} // namespace

ThreadOBA::ThreadOBA(const std::string& name, ThreadedNode* owner, uint16_t port)
    : Companion(owner)
    , Thread(name, true, PRIORITY)
    , m_sailData(record(owner, 0, m_ownSails, "Sails"))
    , m_phaseData(record(owner, 1, m_ownPhase, "Phase"))
    , m_port(port)
{
}

ThreadOBA::~ThreadOBA()
{
    if (m_srvSock >= 0)
        close(m_srvSock);
}

void ThreadOBA::exec()
{
    // Each run starts from empty records and publishes them before the socket is opened, so the
    // outputs are reset even when the link then fails.
    m_sails = OBAMessage::Sails();
    m_phase = OBAMessage::Phase();
    publishPhase();
    publishSails();
    if (!createSrvSock()) {
        setState(NodeBase::ERROR, LINK_ERROR, false);
        return;
    }
    setState(NodeBase::OPERATIONAL, "", false);
    while (!isStopped() && !Application::theEnd())
        waitMsg();
}

bool ThreadOBA::createSrvSock()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log << "ThreadOBA:Unable to create an UDP socket" << std::endl;
        return false;
    }
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(m_port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        Log << "ThreadOBA: Bind failed on port " << m_port << std::endl;
        close(fd);
        return false;
    }
    // Kept only once bound; until then each failure path closes the descriptor itself, and
    // afterwards the destructor does.
    m_srvSock = fd;
    return true;
}

void ThreadOBA::waitMsg()
{
    // The wait is limited to WAIT_MS so that exec() gets to test for a stop even when no message
    // comes.
    if (SocketUtils::waitReadable(m_srvSock, -1, WAIT_MS) != SocketUtils::WaitResult::Ready)
        return;
    char buf[MAX_MSG_LEN];
    // MSG_TRUNC gives the datagram's real length, so a longer one is seen.
    ssize_t n = recv(m_srvSock, buf, sizeof buf, MSG_TRUNC);
    if (n < 0) {
        int err = errno;
        // These mean there is nothing to read just now; the next turn of the loop waits again.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return;
        // Remembered so that handle() restores OPERATIONAL at the next message received, and only
        // after a read failure.
        m_readFailed = true;
        setState(NodeBase::ERROR, getName() + ": socket read error:" + SocketUtils::errorText(err) + "\n", false);
        return;
    }
    // An empty datagram carries nothing and is no socket failure.
    if (n == 0)
        return;
    if (size_t(n) > MAX_MSG_LEN) {
        // Its cut text could read as other sails than those sent.
        Log << getName() << ": message of " << n << " bytes ignored (at most " << MAX_MSG_LEN << ")" << std::endl;
        return;
    }
    handle(buf, size_t(n));
}

void ThreadOBA::handle(const char* bytes, size_t len)
{
    if (m_readFailed) {
        m_readFailed = false;
        setState(NodeBase::OPERATIONAL, "", false);
    }
    // The buffer has no terminating zero, so the search for one is bounded by the received length;
    // text after a zero byte is dropped.
    const std::string text(bytes, strnlen(bytes, len));
    switch (OBAMessage::apply(text, m_sails, m_phase)) {
    case OBAMessage::Kind::Sails:
        publishSails();
        break;
    case OBAMessage::Kind::Phase:
        publishPhase();
        break;
    case OBAMessage::Kind::None:
        break;
    }
}

void ThreadOBA::publishSails()
{
    NodeData& d = *m_sailData;
    d["Main"] = m_sails.main;
    d["MainReefs"] = m_sails.mainReefs;
    d["HeadSail"] = m_sails.headSail;
    d["StaySail"] = m_sails.staySail;
    d["Spinnaker"] = m_sails.spinnaker;
    // "Time" is left untouched until a message has carried one; after that the last time goes out
    // again with each sail plan.
    if (m_sails.hasTime) {
        d["Time"] = m_sails.time;
        d["Time"].setUnit(PhysicalUnit::TIME);
    }
    hand(m_sailData);
}

void ThreadOBA::publishPhase()
{
    NodeData& d = *m_phaseData;
    d["Subject"] = m_phase.subject;
    d["StartDate"] = m_phase.startDate;
    d["Status"] = m_phase.status;
    d["Comment"] = m_phase.comment;
    hand(m_phaseData);
}

// Passes the buffer's own address, which the owner needs to recognise the record. Without an owner
// the record is filled but goes nowhere.
void ThreadOBA::hand(NodeData* data)
{
    if (m_pOwner)
        m_pOwner->onCompanionSend(data);
}
