/*
 * Runs one libmodbus context on its own thread, as a master fed by a request queue or as a slave
 * serving a register map. The constructor builds the context and either the queue or the map, and
 * exec() enters a loop only if all of that succeeded. In the master loop a request passes from
 * pushRqst() through the queue to execRqst(), and values read go to the owner through
 * publishRead(). In the slave loops serveOne() answers from the map that pushData() fills, both
 * under m_mappingMutex. A lost link only clears m_connected, and the loop reopens it on its next
 * turn.
 */
#include "nodes/modbus/ThreadModbus.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/ThreadedNode.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/Queue.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The record fills the message exactly: 2 bytes for code and item, 4 for address and count, 246 of
// data, 4 for the read part of function 23, 256 in all. One more field would need a larger
// QUEUE_MSG_SIZE.
static_assert(sizeof(ModbusRqst) <= size_t(ThreadModbus::QUEUE_MSG_SIZE), "a request is one queue message");

namespace {

// Indexed by ModbusType, and equally by read function code minus one: code 3 gives index 2,
// "register_". The order must follow both.
const char* const READ_PREFIX[] = {"bit_", "inputBit_", "register_", "inputRegister_"};

// Failures after which the link is closed and opened again.
bool linkLost(int err)
{
    // Modbus exceptions and malformed answers carry libmodbus's own error numbers, so they are not
    // in this list and leave the connection open.
    return err == ECONNRESET || err == ETIMEDOUT || err == EPIPE || err == ENOTCONN || err == EBADF || err == EIO;
}

} // namespace

// Each failure below returns with m_ready still false, which makes exec() return at once; the
// object stays valid and can be destroyed normally.
ThreadModbus::ThreadModbus(const std::string& name, ThreadedNode* owner, bool master, const ModbusConfigInfo& info,
                           const MappingRange& range)
    : Companion(owner)
    , Thread(name, true, info.directionIn ? 7 : 9)
    , m_master(master)
    , m_modbusInfo(info)
    , m_mapRange(range)
{
    // Both mutexes are set up ahead of the early returns because the destructor destroys them
    // unconditionally.
    if (MutexAttr::pthread_mutex_robust_init(&m_mappingMutex) != 0)
        Application::notifyConstructorError("ThreadModbus:ThreadModbus: failed to initialize m_mappingMutex\n");
    if (MutexAttr::pthread_mutex_robust_init(&m_outageMutex) != 0)
        Application::notifyConstructorError("ThreadModbus:ThreadModbus: failed to initialize m_outageMutex\n");

    // An RTU context is built the same way for both roles. For TCP, a master needs the server's
    // address, while a slave passes a null address, which libmodbus takes as listening on every
    // interface.
    if (info.context == "RTU")
        m_ctx = modbus_new_rtu(info.device.c_str(), int(info.baudrate), info.parity, info.dataBits, info.stopBits);
    else if (master)
        m_ctx = modbus_new_tcp(info.serverIP.c_str(), info.serverPort);
    else
        m_ctx = modbus_new_tcp(nullptr, info.localPort);
    if (!m_ctx) {
        setState(NodeBase::ERROR, std::string("Unable to create the libmodbus context: ") + modbus_strerror(errno),
                 true);
        return;
    }
    if (modbus_set_slave(m_ctx, info.slaveId) != 0) {
        setState(NodeBase::ERROR, "Invalid slave ID", true);
        return;
    }
    // Only a master gets a queue and only a slave a map; pushRqst() and pushData() test these
    // pointers to do nothing in the other role.
    if (master) {
        m_rqstQueue = new Queue(QUEUE_NAME + info.uniqueName, QUEUE_SIZE, QUEUE_MSG_SIZE, false, true);
    } else {
        m_mapping = modbus_mapping_new_start_address(
            unsigned(range.bitStart), unsigned(range.bitNb), unsigned(range.inBitStart), unsigned(range.inBitNb),
            unsigned(range.regStart), unsigned(range.regNb), unsigned(range.inRegStart), unsigned(range.inRegNb));
        if (!m_mapping) {
            setState(NodeBase::ERROR, std::string("Failed to allocate the mapping: ") + modbus_strerror(errno),
                     true);
            return;
        }
    }
    m_ready = true;
}

ThreadModbus::~ThreadModbus()
{
    if (m_sockFd >= 0)
        close(m_sockFd);
    if (m_ctx) {
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }
    delete m_rqstQueue;
    if (m_mapping)
        modbus_mapping_free(m_mapping);
    pthread_mutex_destroy(&m_mappingMutex);
    pthread_mutex_destroy(&m_outageMutex);
}

bool ThreadModbus::pushRqst(const ModbusRqst* rqst)
{
    return m_rqstQueue && m_rqstQueue->send(rqst, sizeof *rqst, 0);
}

bool ThreadModbus::pushItemRqst(uint8_t item, const ModbusRqst& rqst)
{
    // NO_ITEM and above cannot name a period's item. When ask() declines, nothing is queued, yet
    // the result is true: the queue has not refused anything.
    if (item >= ModbusRqst::NO_ITEM)
        return false;
    if (!m_periodicReads.ask(item))
        return true;
    ModbusRqst r = rqst;
    r.item = item;
    // The item is registered by ask() before the send, since the master thread may receive the
    // message and call take() immediately. If the queue is full, refused() withdraws that
    // registration.
    if (pushRqst(&r))
        return true;
    m_periodicReads.refused(item);
    return false;
}

bool ThreadModbus::pushBomb()
{
    // The stop request keeps the default NO_ITEM, so masterLoop() does not filter it through
    // take(). It waits its turn behind the requests already queued, and a full queue makes this
    // return false.
    ModbusRqst bomb;
    bomb.fctCode = FCT_STOP;
    return pushRqst(&bomb);
}

void ThreadModbus::pushData(ModbusType type, uint16_t addr, uint16_t value)
{
    // Addresses are absolute: with a table starting at 100 and holding 10 entries, 105 lands in
    // index 5, while 99 gives -1 and 110 gives 10, both dropped. The subtraction is done in signed
    // 32 bits so that an address below the start shows as negative.
    if (!m_mapping)
        return;
    MutexLock lock(m_mappingMutex);
    auto put8 = [&](uint8_t* table, int32_t start, int32_t nb) {
        int32_t i = int32_t(addr) - start;
        if (i >= 0 && i < nb)
            table[i] = uint8_t(value & 0xFF);
    };
    auto put16 = [&](uint16_t* table, int32_t start, int32_t nb) {
        int32_t i = int32_t(addr) - start;
        if (i >= 0 && i < nb)
            table[i] = value;
    };
    switch (type) {
    case BIT: put8(m_mapping->tab_bits, m_mapRange.bitStart, m_mapRange.bitNb); break;
    case INPUT_BIT: put8(m_mapping->tab_input_bits, m_mapRange.inBitStart, m_mapRange.inBitNb); break;
    case REGISTER: put16(m_mapping->tab_registers, m_mapRange.regStart, m_mapRange.regNb); break;
    case INPUT_REGISTER: put16(m_mapping->tab_input_registers, m_mapRange.inRegStart, m_mapRange.inRegNb); break;
    }
}

void ThreadModbus::setInputCallback(InputCallback cb, void* arg)
{
    m_inputCallback = cb;
    m_inputCallbackArg = arg;
}

void ThreadModbus::stop()
{
    // The thread is stopped before the sleeper is woken, so that a loop leaving its retry delay
    // finds ending() true instead of trying another connection.
    Thread::stop();
    m_sleeper.stopSleep();
}

bool ThreadModbus::ending() const
{
    return Application::theEnd() || isStopped();
}

void ThreadModbus::exec()
{
    if (!m_ready || getState() == NodeBase::ERROR)
        return;
    if (m_master)
        masterLoop();
    else
        slaveLoop();
}

// Makes one attempt and, on failure, waits out the retry delay itself, so the loops that call it
// can simply go round again.
bool ThreadModbus::connectLink()
{
    if (modbus_connect(m_ctx) != 0) {
        beginOutage(errno);
        m_sleeper.sleepMs(CONNECT_RETRY_DELAY_MS);
        return false;
    }
    if (m_modbusInfo.context == "RTU") {
        // The line mode needs the open device (RS-485 is set by ioctl).
        int mode = m_modbusInfo.mode == "RS232" ? MODBUS_RTU_RS232 : MODBUS_RTU_RS485;
        // A serial or RTS mode that cannot be set is only logged; the link is still used with the
        // mode the device has.
        if (modbus_rtu_set_serial_mode(m_ctx, mode) != 0)
            Log << getName() << ": serial mode not set: " << modbus_strerror(errno) << std::endl;
        if ((m_modbusInfo.rts == MODBUS_RTU_RTS_UP || m_modbusInfo.rts == MODBUS_RTU_RTS_DOWN) &&
            modbus_rtu_set_rts(m_ctx, m_modbusInfo.rts) != 0)
            Log << getName() << ": RTS mode not set: " << modbus_strerror(errno) << std::endl;
    }
    m_periodicReads.connected();
    // A line opened again for a slave that did not answer tells nothing of
    // the slave (a serial device opens whether or not anything is on the
    // bus): its outage ends with its first answer.
    if (!m_unanswered)
        endOutage();
    // Set last, so a thread that sees the link connected also sees what was done before. After an
    // unanswered request both isConnected() and inOutage() can be true, until the slave answers.
    m_connected.store(true, std::memory_order_release);
    return true;
}

void ThreadModbus::beginOutage(int err)
{
    // The outage begins before its state is shown: a warning meanwhile
    // would otherwise take its place until the next attempt.
    if (!m_outage.exchange(true)) {
        MutexLock lock(m_outageMutex);
        m_outageReasons.clear();
    }
    setState(NodeBase::ERROR, std::string("Connection failed: ") + modbus_strerror(err), false);
}

// The outage flag falls after the state is set, the reverse of beginOutage(): a warning raised in
// between still counts as part of the outage.
void ThreadModbus::endOutage()
{
    m_unanswered = false;
    setState(NodeBase::OPERATIONAL, "", false);
    m_outage.store(false, std::memory_order_release);
}

// The list is emptied when the next outage begins, not when this one ends, so repeated connection
// attempts within one outage do not make an old reason new again.
bool ThreadModbus::firstInOutage(const std::string& reason)
{
    MutexLock lock(m_outageMutex);
    if (std::find(m_outageReasons.begin(), m_outageReasons.end(), reason) != m_outageReasons.end())
        return false;
    m_outageReasons.push_back(reason);
    return true;
}

void ThreadModbus::masterLoop()
{
    // A silent slave costs one second per request, and a pause of more than 10 ms inside an answer
    // fails it.
    modbus_set_response_timeout(m_ctx, 1, 0);
    modbus_set_byte_timeout(m_ctx, 0, 10000);
    while (!ending()) {
        // Nothing is taken from the queue while the link is down. Requests pile up there, at most
        // QUEUE_SIZE of them, after which pushRqst() reports false.
        if (!isConnected()) {
            connectLink();
            continue;
        }
        ModbusRqst rqst;
        // The held request is moved out before it is executed, so m_held is filled again only if
        // this attempt loses the link too. The first loss reconnects without delay, the second one
        // waits.
        const bool resent = m_held.has_value();
        if (resent) {
            rqst = *m_held;
            m_held.reset();
        } else if (!m_rqstQueue->recv(&rqst, sizeof rqst)) {
            Log << "ThreadModbus: failed to read on queue:" << strerror(errno) << std::endl;
            break;
        }
        // Every item's read must be claimed with take() before it is executed; one that is no
        // longer wanted is dropped without touching the link.
        if (rqst.item < ModbusRqst::NO_ITEM && !m_periodicReads.take(rqst.item))
            continue;
        if (!execRqst(rqst))
            break;
        if (isConnected() || rqst.item < ModbusRqst::NO_ITEM)
            continue;
        // The link proved dead under a request that an input asked for: it
        // goes out first on the next connection, before anything newer (a
        // write may so reach the slave twice, never twice on one
        // connection). A periodic read is asked again at its next period.
        // Lost again on the connection made for it, it waits as after a
        // refused connection: a slave that drops every link this request
        // comes on is not hammered with connections.
        m_held = rqst;
        if (resent)
            m_sleeper.sleepMs(CONNECT_RETRY_DELAY_MS);
    }
    modbus_close(m_ctx);
    m_connected.store(false, std::memory_order_release);
}

// Exactly one of regs and bits is given, and it selects the value's form. With prefix "register_",
// address 10 and n 3, the message holds register_10 to register_12. The sum is made in unsigned
// int, so it does not wrap at 65535.
void ThreadModbus::publishRead(const char* prefix, uint16_t addr, const uint16_t* regs, const uint8_t* bits, int n)
{
    NodeData* out = getData();
    if (!out || !m_pOwner)
        return;
    for (int i = 0; i < n; ++i) {
        std::string name = prefix + std::to_string(unsigned(addr) + unsigned(i));
        (*out)[name] = regs ? int32_t(regs[i]) : int32_t(bits[i] ? 1 : 0);
    }
    m_pOwner->onCompanionSend(out);
}

// False ends the master loop, on the stop request or on EINTR. A lost link still returns true: the
// caller learns of it from isConnected() and decides whether to keep the request.
bool ThreadModbus::execRqst(const ModbusRqst& r)
{
    if (r.fctCode == FCT_STOP)
        return false;
    // Every read goes into MAX_READ places, whatever the request says.
    uint16_t nbr = r.nbr;
    uint16_t regs[MAX_READ];
    uint8_t bits[MAX_READ];
    int rc = 0;
    bool in = m_modbusInfo.directionIn;
    switch (r.fctCode) {
    case 1:
    case 2:
    case 3:
    case 4: {
        // An input node only reads and an output node only writes; a request of the other sort is
        // dropped before any traffic and leaves state and link as they were.
        if (!in)
            return true;
        if (nbr > MAX_READ)
            nbr = MAX_READ;
        if (r.fctCode == 1)
            rc = modbus_read_bits(m_ctx, r.addr, nbr, bits);
        else if (r.fctCode == 2)
            rc = modbus_read_input_bits(m_ctx, r.addr, nbr, bits);
        else if (r.fctCode == 3)
            rc = modbus_read_registers(m_ctx, r.addr, nbr, regs);
        else
            rc = modbus_read_input_registers(m_ctx, r.addr, nbr, regs);
        if (rc > 0) {
            bool isReg = r.fctCode >= 3;
            publishRead(READ_PREFIX[r.fctCode - 1], r.addr, isReg ? regs : nullptr, isReg ? nullptr : bits,
                        rc > int(nbr) ? int(nbr) : rc);
        }
        break;
    }
    case 5:
    case 6:
    case 15:
    case 16:
        if (in)
            return true;
        if (r.fctCode == 5)
            rc = modbus_write_bit(m_ctx, r.addr, r.data.u16[0]);
        else if (r.fctCode == 6)
            rc = modbus_write_register(m_ctx, r.addr, r.data.u16[0]);
        else if (r.fctCode == 15)
            rc = modbus_write_bits(m_ctx, r.addr, r.nbr > ModbusRqst::MAX_BITS ? ModbusRqst::MAX_BITS : r.nbr,
                                   r.data.u8);
        else
            rc = modbus_write_registers(m_ctx, r.addr,
                                        r.nbr > ModbusRqst::MAX_REGISTERS ? ModbusRqst::MAX_REGISTERS : r.nbr,
                                        r.data.u16);
        break;
    // One exchange that writes registers and reads others back, so an output node publishes values
    // too. The write count is bounded by the record's data, the read count by regs.
    case 23: {
        if (in)
            return true;
        uint16_t readNb = r.read_nbr > MAX_READ ? MAX_READ : r.read_nbr;
        uint16_t writeNb = r.nbr > ModbusRqst::MAX_REGISTERS ? ModbusRqst::MAX_REGISTERS : r.nbr;
        rc = modbus_write_and_read_registers(m_ctx, r.addr, writeNb, r.data.u16, r.read_addr, readNb, regs);
        if (rc > 0)
            publishRead(READ_PREFIX[REGISTER], r.read_addr, regs, nullptr, rc > int(readNb) ? int(readNb) : rc);
        break;
    }
    default:
        return true;
    }
    // errno means something only after a failed call, and it is saved here because the state
    // changes and modbus_close() below may overwrite it.
    int err = rc >= 0 ? 0 : errno;
    if (err == EINTR)
        return false;
    if (err == ETIMEDOUT) {
        // A slave that does not answer is out of reach as much as one that
        // refuses the connection, though its line (a serial device, or a
        // host whose stack still accepts) opens again at once.
        m_unanswered = true;
        beginOutage(err);
    } else if (m_unanswered && !linkLost(err)) {
        // Any answer, an exception too, shows the slave back.
        endOutage();
    }
    if (rc >= 0)
        return true;
    // A timeout comes here as well: the line is closed so that a late answer is not taken for the
    // next request's, and m_unanswered keeps the outage going across the reconnection.
    if (linkLost(err)) {
        modbus_close(m_ctx);
        m_connected.store(false, std::memory_order_release);
        return true;
    }
    // The slave answered but refused or garbled the request. The connection stays and no outage
    // begins, so the next request goes out directly.
    setState(NodeBase::ERROR, std::string("Bad request or invalid response: ") + modbus_strerror(err), false);
    return true;
}

void ThreadModbus::callInput()
{
    if (m_inputCallback)
        m_inputCallback(m_inputCallbackArg, m_mapping);
}

int ThreadModbus::serveOne()
{
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    // The wait happens outside the mutex so that pushData() is not held up by an idle master. A
    // result of 0 is a frame to ignore, for instance one addressed to another slave, and gets
    // neither reply nor callback.
    int rc = modbus_receive(m_ctx, query);
    if (rc > 0) {
        // Reply and callback share one lock, so the callback sees the map just as this request
        // left it, with no pushData() in between.
        MutexLock lock(m_mappingMutex);
        modbus_reply(m_ctx, query, rc, m_mapping);
        callInput();
    }
    return rc;
}

void ThreadModbus::slaveLoop()
{
    // Bounds the wait for a request to one second, so an idle RTU slave regularly returns to check
    // ending().
    modbus_set_indication_timeout(m_ctx, 1, 0);
    {
        MutexLock lock(m_mappingMutex);
        callInput();
    }
    if (m_modbusInfo.context == "TCP")
        slaveTcpLoop();
    else
        slaveRtuLoop();
}

void ThreadModbus::slaveTcpLoop()
{
    // One thread serves every master: a request must arrive in one go, or a
    // client sending it a byte at a time would hold up all the others.
    modbus_set_byte_timeout(m_ctx, 0, SLAVE_BYTE_TIMEOUT_US);
    m_sockFd = modbus_tcp_listen(m_ctx, 10);
    if (m_sockFd < 0) {
        setState(NodeBase::ERROR, std::string("Unable to listen: ") + modbus_strerror(errno), true);
        return;
    }
    sockaddr_in bound{};
    socklen_t bl = sizeof bound;
    // Asks the socket for its real port, which differs from the configured one when that is 0 and
    // the system chooses.
    if (getsockname(m_sockFd, reinterpret_cast<sockaddr*>(&bound), &bl) == 0)
        m_listenPort = ntohs(bound.sin_port);

    std::vector<int> clients;
    while (!ending()) {
        std::vector<pollfd> fds;
        fds.push_back({m_sockFd, POLLIN, 0});
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        // The list is rebuilt each round with the listening socket at index 0 and the clients
        // after it. The one-second limit lets the loop notice ending() when nobody talks.
        int n = poll(fds.data(), fds.size(), 1000);
        if (n <= 0)
            continue;
        std::vector<int> closed;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            // All clients share the single context, so it must be pointed at this client's socket
            // before the request is received and answered.
            modbus_set_socket(m_ctx, fd);
            // A closed peer reads as a failed receive.
            if (serveOne() == -1) {
                // Read before close() and the logging, which may change errno.
                const bool slow = errno == ETIMEDOUT;
                close(fd);
                closed.push_back(fd);
                uint64_t unlogged = 0;
                if (!slow)
                    Log << getName() << ": Connection closed on socket " << fd << std::endl;
                else if (m_slowLog.event(unlogged))
                    Log << getName() << ": request too slow on socket " << fd << " (no byte for "
                        << SLAVE_BYTE_TIMEOUT_US / 1000 << " ms), connection closed"
                        << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : std::string())
                        << std::endl;
            }
        }
        // Closed descriptors leave the list before accept4() runs: the system may hand out the
        // same number again, and a later removal would then drop the new client.
        for (int fd : closed)
            for (auto it = clients.begin(); it != clients.end(); ++it)
                if (*it == fd) {
                    clients.erase(it);
                    break;
                }
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            int fd = accept4(m_sockFd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                Log << getName() << ": accept failed: " << strerror(errno) << std::endl;
                continue;
            }
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            // libmodbus waits on its socket with select: a descriptor past
            // FD_SETSIZE could not be served safely.
            if (clients.size() >= MAX_CLIENTS || fd >= FD_SETSIZE) {
                Log << getName() << ": Too many connections, refused " << ip << ":" << ntohs(from.sin_port)
                    << std::endl;
                // The connection is accepted and then closed rather than left pending, which would
                // keep the listening socket readable and make poll() return at once every round.
                close(fd);
                continue;
            }
            clients.push_back(fd);
            Log << getName() << ": New connection from " << ip << ":" << ntohs(from.sin_port) << " on socket "
                << fd << std::endl;
            setState(NodeBase::OPERATIONAL, "", false);
        }
    }
    for (int c : clients)
        close(c);
    // The context must not close a client descriptor again.
    modbus_set_socket(m_ctx, -1);
    close(m_sockFd);
    // Marks the socket as closed so that the destructor does not close a descriptor number that
    // may since belong to something else.
    m_sockFd = -1;
}

void ThreadModbus::slaveRtuLoop()
{
    while (!ending()) {
        if (!isConnected()) {
            connectLink();
            continue;
        }
        int rc = serveOne();
        // A timeout just means that no request came within the second, and the line stays open.
        // Any other failure closes it, and the next turn opens it again through connectLink().
        if (rc == -1 && errno != ETIMEDOUT) {
            modbus_close(m_ctx);
            m_connected.store(false, std::memory_order_release);
        }
    }
    modbus_close(m_ctx);
    m_connected.store(false, std::memory_order_release);
}
