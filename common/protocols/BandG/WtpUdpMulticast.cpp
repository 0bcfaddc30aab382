/*
 * Drives a multicast listener as a state machine on the Qt event loop. The first accepted datagram
 * names the peer and launches the FTP download of its tables, whose completion is polled at each
 * later datagram and once more when the download timer expires. The tables are then reduced to the
 * variables asked for and bound to the owner's outputs. From there each datagram is checked,
 * decoded into the table and copied to the outputs. A silent stream puts the state back to the
 * beginning, so the tables are fetched again when it returns.
 */
#include "protocols/BandG/WtpUdpMulticast.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/ThreadedNode.h"
#include "utils/Utils.h"

#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstring>

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

float leFloat(const uint8_t* p)
{
    const uint32_t bits = le32(p);
    float f;
    // Copying the bits avoids the aliasing and alignment trouble of a pointer cast. The bytes 00
    // 00 80 3F give 0x3F800000, which is 1.0.
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Raw position unit: 1/360000 degree.
constexpr double POSITION_SCALE = 360000.0;

QString& defaultInterface()
{
    static QString name = QString::fromLatin1(WtpUdpMulticast::DEFAULT_INTERFACE);
    return name;
}

} // namespace

// Reaches listeners constructed afterwards; an existing one keeps the name it copied in its
// constructor.
void WtpUdpMulticast::setDefaultInterfaceName(const QString& name) { defaultInterface() = name; }

// The parent argument is ignored, so no Qt parent deletes the listener. Without output data the
// two position pointers stay null and decodeData() passes over positions.
WtpUdpMulticast::WtpUdpMulticast(const std::string& groupAddress, uint16_t port, ThreadedNode* owner, QObject*)
    : QObject(nullptr),
      Companion(owner),
      m_groupAddress(QString::fromStdString(groupAddress)),
      m_port(port),
      m_wtpFtp(this),
      m_interfaceName(defaultInterface())
{
    m_pUdpSocket = new QUdpSocket(this);
    // Both timers repeat until stopped, as no single-shot mode is set.
    m_pUdpQTimer = new QTimer(this);
    connect(m_pUdpQTimer, &QTimer::timeout, this, &WtpUdpMulticast::udpTimeout);
    m_pFtpQTimer = new QTimer(this);
    connect(m_pFtpQTimer, &QTimer::timeout, this, &WtpUdpMulticast::ftpTimeout);
    if (NodeData* data = getData()) {
        m_pLat = &(*data)["GPS1_lat"];
        m_pLat->setUnit(PhysicalUnit::ANGULAR_DEGREES);
        m_pLong = &(*data)["GPS1_long"];
        m_pLong->setUnit(PhysicalUnit::ANGULAR_DEGREES);
    }
}

WtpUdpMulticast::~WtpUdpMulticast()
{
    // Deleting a child removes it from its Qt parent, so the QObject destructor does not delete it
    // a second time.
    delete m_pUdpSocket;
    delete m_pUdpQTimer;
    delete m_pFtpQTimer;
}

// Duplicates do no harm, the list is just searched. An id above 65535 matches nothing, because
// table numbers have 16 bits.
void WtpUdpMulticast::listenVarId(uint32_t id) { m_askedVariables.push_back(id); }

void WtpUdpMulticast::start()
{
    startlistenMulticast();
    Log << "   + WtpUdpMulticast started" << std::endl;
}

void WtpUdpMulticast::stop()
{
    stopListenMulticast();
    Log << "   - WtpUdpMulticast stopped" << std::endl;
}

BgVars WtpUdpMulticast::getKnownVariables() const
{
    std::lock_guard<std::mutex> lock(m_knownMutex);
    return m_knownVariables;
}

uint16_t WtpUdpMulticast::crc(const uint8_t* bytes, size_t size)
{
    uint16_t c = 0;
    for (size_t i = 0; i < size; ++i)
        c = uint16_t(Utils::crc16_table[(bytes[i] ^ (c >> 8)) & 0xFF] ^ (c << 8));
    return c;
}

void WtpUdpMulticast::startlistenMulticast()
{
    const std::string line(40, '=');
    Log << "WTP Multicast: Available interfaces are:" << std::endl;
    Log << line << std::endl;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
        Log << i.name() << std::endl;
    Log << line << std::endl;

    const bool bound = m_pUdpSocket->bind(QHostAddress::AnyIPv4, m_port,
                                          QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
    Log << "WTP Multicast: bind " << (bound ? "Success" : "Failed") << std::endl;
    const QNetworkInterface iface = QNetworkInterface::interfaceFromName(m_interfaceName);
    // A failed bind or join does not end the start: the timer below still runs and reports the
    // missing stream.
    const bool joined = bound && iface.isValid() && m_pUdpSocket->joinMulticastGroup(m_groupAddress, iface);
    Log << "WTP Multicast: joinMulticastGroup " << (joined ? "Success" : "Failed") << std::endl;
    // A start after a stop comes here again; without the unique flag every signal would then run
    // the slot twice.
    connect(m_pUdpSocket, &QUdpSocket::readyRead, this, &WtpUdpMulticast::processPendingDatagrams,
            Qt::UniqueConnection);
    m_pUdpQTimer->start(STREAM_TIMEOUT_MS);
}

void WtpUdpMulticast::stopListenMulticast()
{
    m_pUdpQTimer->stop();
    m_pUdpSocket->close();
    // Nothing may change the owner's state once stopped; a later start
    // fetches the tables again.
    m_pFtpQTimer->stop();
    m_state = STARTED;
}

void WtpUdpMulticast::processPendingDatagrams()
{
    if (m_state == STARTED) {
        Log << "WtpUdpMulticast communication established" << std::endl;
        m_state = CONNECTED;
    }
    while (m_pUdpSocket->hasPendingDatagrams()) {
        const qint64 pending = std::max<qint64>(m_pUdpSocket->pendingDatagramSize(), 0);
        // The extra byte keeps the buffer non-empty, so data() is a usable pointer even for an
        // empty datagram.
        m_datagram.resize(size_t(pending) + 1);
        QHostAddress sender;
        // The sender's port is not asked for, so peers are told apart by address alone.
        const qint64 n = m_pUdpSocket->readDatagram(m_datagram.data(), pending, &sender, nullptr);
        if (n < 0)
            break;
        const QUrl from(sender.toString());
        if (m_state >= FTP_LAUNCHED && from != m_peer) {
            // The tables are the first sender's: another's numbers may mean
            // other variables. Its datagrams do not keep the stream alive.
            if (m_ignoredSender != from) {
                Log << "WtpUdpMulticast: datagrams of " << from << " ignored, the stream is " << m_peer << "'s"
                    << std::endl;
                m_ignoredSender = from;
            }
            continue;
        }
        m_pUdpQTimer->start(STREAM_TIMEOUT_MS);
        m_peer = from;
        // Also true after a failed download, which leaves CONNECTED: the next datagram, from
        // whichever sender, tries again.
        if (m_state < FTP_LAUNCHED) {
            m_state = FTP_LAUNCHED;
            m_ignoredSender = QUrl();
            m_pFtpQTimer->start(DOWNLOAD_TIMEOUT_MS);
            m_wtpFtp.execute(m_peer, &m_bgVars);
        }
        if (m_state == FTP_LAUNCHED && m_wtpFtp.complete())
            downloadComplete();
        if (m_state == OPERATIONAL)
            decodeData(reinterpret_cast<const uint8_t*>(m_datagram.data()), size_t(n));
    }
}

void WtpUdpMulticast::downloadComplete()
{
    m_state = FTP_COMPLETE;
    m_pFtpQTimer->stop();
    Log << "FTP complete" << std::endl;
    {
        std::lock_guard<std::mutex> lock(m_knownMutex);
        // Copied before the pruning below, since getKnownVariables() reports the variables nobody
        // asked for too.
        m_knownVariables = m_bgVars;
    }
    for (auto it = m_bgVars.begin(); it != m_bgVars.end();) {
        if (std::find(m_askedVariables.begin(), m_askedVariables.end(), it->first) == m_askedVariables.end())
            it = m_bgVars.erase(it);
        else
            ++it;
    }
    // The list is rebuilt for each download; leftovers would write the same outputs twice.
    m_outputs.clear();
    if (NodeData* data = getData()) {
        for (const auto& entry : m_bgVars) {
            const BgVar& var = entry.second;
            NodeDataValue& v = (*data)[var.name];
            v = 0.0f;
            v.setUnit(bgVarTypeToPhysicalUnit(var.type));
            NodeDataValueAdd* add = v.getAdd();
            if (add && add->getDevicePreferedDecimals() != int8_t(var.decimals)) {
                add->setDevicePreferedDecimals(int8_t(var.decimals));
                add->notifyVarChanged(); // browsers redraw the value with its decimals
            }
            m_outputs.emplace_back(var.number, &v);
        }
    }
    m_state = OPERATIONAL;
    setState(NodeBase::OPERATIONAL, "", false);
}

void WtpUdpMulticast::decodeData(const uint8_t* bytes, size_t size)
{
    if (size < HEADER_SIZE) {
        Log << "WtpUdpMulticast:: too small packet" << std::endl;
        return;
    }
    // The length field at offset 4 counts what follows the first 6 bytes: a datagram of 26 bytes
    // carries 20. The header check above must come first, or this read could pass the end.
    if (size != size_t(le16(bytes + 4)) + 6) {
        Log << "Wrong packet size" << std::endl;
        return;
    }
    if (crc(bytes + 6, size - 6) != le16(bytes)) {
        Log << "CRC error" << std::endl;
        return;
    }
    for (size_t off = HEADER_SIZE; off + 2 <= size;) {
        const uint16_t number = le16(bytes + off);
        // A number and a float take 6 bytes, a number and two 32-bit values 10. With 26 bytes, a
        // plain record at 10 and a position at 16 end exactly at the size.
        const size_t recordSize = (number == POSITION_RECORD || number == SKIPPED_RECORD) ? 10 : 6;
        if (off + recordSize > size)
            break; // a trailing part shorter than its record
        auto it = m_bgVars.find(number);
        if (it != m_bgVars.end())
            it->second.value = leFloat(bytes + off + 2);
        if (number == POSITION_RECORD && m_pLat && m_pLong) {
            // Double precision: a float of degrees near 180 resolves only
            // 1.5e-5 degree (1.7 m), and raw values above 2^24 lose steps.
            m_pLat->setDouble(int32_t(le32(bytes + off + 2)) / POSITION_SCALE);
            // The signed cast comes before the division so that negative angles survive: raw
            // 0xFFFA81C0 is -360000, thus -1 degree.
            m_pLong->setDouble(int32_t(le32(bytes + off + 6)) / POSITION_SCALE);
        }
        off += recordSize;
    }
    sendData();
}

// A variable absent from the datagram is sent with its last value, as m_bgVars keeps it.
void WtpUdpMulticast::sendData()
{
    for (const auto& out : m_outputs) {
        auto it = m_bgVars.find(out.first);
        if (it != m_bgVars.end())
            *out.second = it->second.value;
    }
    if (m_pOwner && getData())
        m_pOwner->onCompanionSend(getData());
}

void WtpUdpMulticast::udpTimeout()
{
    // The timer goes on firing while the stream is silent; the state test logs the loss once,
    // whereas the error state is set each time.
    if (m_state > STARTED)
        Log << "WtpUdpMulticast communication timeout" << std::endl;
    m_state = STARTED;
    // The download is launched again when the stream comes back.
    m_pFtpQTimer->stop();
    setState(NodeBase::ERROR, "Communication timeout (no UDP stream)", false);
}

void WtpUdpMulticast::ftpTimeout()
{
    m_pFtpQTimer->stop();
    if (m_state != FTP_LAUNCHED)
        return;
    // The tables may have come after the last datagram that looked for
    // them: a finished download is no time-out.
    if (m_wtpFtp.complete()) {
        downloadComplete();
        return;
    }
    m_state = CONNECTED;
    setState(NodeBase::ERROR, "Timeout in FTP download of configuration files", false);
    m_wtpFtp.cancel();
}
