/*
 * Opens an NMEA 2000 stack on a CAN port and, for the first accepted node on can0 or can1, keeps
 * track of the devices seen on that bus. The constructor checks the settings, opens the stack and
 * enters the node in a static table; connect() then creates the thread and hooks the receive
 * callback, and onStart() starts the thread. Received messages set flags in a device map per port,
 * shared by the nodes and guarded by that port's mutex. onCycleTick() requests what the flags show
 * as missing and regularly compares the map with the devices file.
 */
#include "nodes/n2k/NodeN2kHandle.h"

#include "Application.h"
#include "Configuration.h"
#include "N2kXmlCodec.h"
#include "N2kXmlParser.h"
#include "N2kXmlRegistry.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/can/CanInterface.h"
#include "nodes/can/NodeCANPort.h"
#include "nodes/n2k/ThreadN2kHandle.h"
#include "utils/JsonInput.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>

CORVANE_NODE_KIND(NodeN2kHandle, "net2000_handle");

// Indexed by instance number. A destroyed node leaves a null entry that is not reused before
// resetRegistry(), so users of the table must test for null.
NodeN2kHandle* NodeN2kHandle::pInstance[MAX_HANDLES] = {};
uint8_t NodeN2kHandle::nodeN2kHandleCnt = 0;
// Set by the first node accepted on the port. The destructor leaves it set, so a later node does
// not take charge until resetRegistry() has cleared it.
bool NodeN2kHandle::m_handleCan0Defined = false;
bool NodeN2kHandle::m_handleCan1Defined = false;
// Keyed by the device's source address; the entries outlive the nodes and are not cleared by
// resetRegistry().
CanDevicesMonitorsMap NodeN2kHandle::m_devicesMonitorCan0;
CanDevicesMonitorsMap NodeN2kHandle::m_devicesMonitorCan1;
pthread_mutex_t NodeN2kHandle::m_devicesMonitorCan0Mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t NodeN2kHandle::m_devicesMonitorCan1Mutex = PTHREAD_MUTEX_INITIALIZER;
bool NodeN2kHandle::m_devicesMonitorCanMutex_initialized = false;

namespace {

const uint32_t PGN_ISO_REQUEST = 59904;
const uint32_t PGN_ADDRESS_CLAIM = 60928;
const uint32_t PGN_PRODUCT_INFO = 126996;
const uint32_t PGN_CONFIG_INFO = 126998;
// Three bytes of requested PGN and five of filler; see sendRequest().
const uint8_t ISO_REQUEST_LENGTH = 8;
const uint8_t ISO_REQUEST_PRIORITY = 6;

// The whole-number settings and the fields they go to: each checked as
// written, so that none wraps into its field (manufacturer code 65537 is
// not 1).
struct WholeSetting {
    const char* key;
    // The largest value the destination field can hold: 300 is refused for "ecu_instance", which
    // goes into 8 bits.
    long long max;
};
// These limits back the narrowing casts in the constructor and in openStack(). A new whole-number
// setting cast there needs its row here.
const WholeSetting WHOLE_SETTINGS[] = {
    {"baudrate", UINT32_MAX},         {"unique_number", UINT32_MAX},    {"manuf_code", UINT16_MAX},
    {"ecu_instance", UINT8_MAX},      {"function_instance", UINT8_MAX}, {"system_instance", UINT8_MAX},
    {"industry_group", UINT8_MAX},    {"source_address", UINT8_MAX},    {"database_version", UINT16_MAX},
    {"product_code", UINT8_MAX},      {"certif_level", UINT8_MAX},      {"load_equiv", UINT8_MAX},
};
// "function_class" is a class times 1000 plus a function, 8 bits each.
constexpr long long FUNCTION_CLASS_MAX = 255255;

// The first of them out of its field, "" when none is.
std::string wholeRefusal(const Json::Value& value)
{
    std::string refused;
    for (const WholeSetting& w : WHOLE_SETTINGS)
        NodeSettings::integer(value, w.key, 0, w.max, 0, refused);
    const long long functionClass = NodeSettings::integer(value, "function_class", 0, FUNCTION_CLASS_MAX, 0, refused);
    // The range check alone would let 12300 through, which is class 12 and function 300; the
    // remainder catches it.
    if (refused.empty() && functionClass % 1000 > UINT8_MAX)
        refused = "Configuration error: \"function_class\" is not a class times 1000 plus a function from 0 to 255";
    return refused;
}

// One of them, once wholeRefusal() found them all within their fields.
long long number(const Json::Value& value, const char* key)
{
    std::string refused;
    // The wide range is enough because the limits have been checked before, and the message is
    // dropped for the same reason.
    return NodeSettings::integer(value, key, 0, LLONG_MAX, 0, refused);
}

} // namespace

bool NodeN2kHandle::conflictsWithPort(const std::string& itf, uint32_t bitrate)
{
    const QString name = QString::fromStdString(itf);
    // Several handles may share a port at the same bit rate; only a different rate is a conflict.
    // A refused node has no m_canName, as takeCharge() was not run for it, so it does not block a
    // named port.
    for (uint8_t i = 0; i < nodeN2kHandleCnt; ++i)
        if (pInstance[i] && pInstance[i]->m_canName == name && pInstance[i]->m_baudrate != bitrate)
            return true;
    return false;
}


NodeN2kHandle::NodeN2kHandle(const Json::Value& value) : ThreadedNode(value)
{
    // Set before the attempt: a failure is not tried again by later nodes.
    if (!m_devicesMonitorCanMutex_initialized) {
        m_devicesMonitorCanMutex_initialized = true;
        if (MutexAttr::pthread_mutex_robust_init(&m_devicesMonitorCan0Mutex) != 0)
            Application::notifyConstructorError(
                "NodeN2kHandle:NodeN2kHandle: failed to initialize m_devicesMonitorCan0Mutex\n");
        if (MutexAttr::pthread_mutex_robust_init(&m_devicesMonitorCan1Mutex) != 0)
            Application::notifyConstructorError(
                "NodeN2kHandle:NodeN2kHandle: failed to initialize m_devicesMonitorCan1Mutex\n");
    }
    // From now on the "canbus-port" nodes check their bit rate against ours.
    NodeCANPort::setHandleConflictCheck(conflictsWithPort);

    // Both switches must be read before refusal() is called, which tests them.
    m_disableCan0 = CanInterface::disabledByEnvironment("DISABLE_CAN0");
    m_disableCan1 = CanInterface::disabledByEnvironment("DISABLE_CAN1");
    m_name = TopologyFile::member(value, "name");
    const std::string port = TopologyFile::member(value, "can_port");
    const std::string wrongNumber = wholeRefusal(value);
    // With a number out of range the rate stays 0, and refusal() is not asked: the number error is
    // reported instead.
    m_baudrate = wrongNumber.empty() ? uint32_t(number(value, "baudrate")) : 0;

    const std::string refused = wrongNumber.empty() ? refusal(port) : wrongNumber;
    if (!refused.empty()) {
        Log << getName() << ": " << refused << std::endl;
        setState(ERROR, refused, true);
    } else {
        takeCharge(port);
        openStack(value, port);
    }
    // A refused node is registered too, so the instance numbers follow the order of construction
    // and getInstance() still finds the node. It comes after refusal(), which would otherwise
    // compare the node with itself.
    registerInstance();
}

std::string NodeN2kHandle::refusal(const std::string& port) const
{
    if ((port == "can0" && m_disableCan0) || (port == "can1" && m_disableCan1))
        return "CAN port disabled";
    if (conflictsWithPort(port, m_baudrate))
        return "Conflicting n2k handle detected";
    // Covers the port nodes built before this one; those built later ask conflictsWithPort()
    // through the hook set in the constructor.
    NodeCANPort* const* ports = NodeCANPort::getInstances();
    for (uint8_t i = 0; i < NodeCANPort::getInstanceNb(); ++i)
        if (ports[i] && ports[i]->getItfName() == port && ports[i]->getBaudrate() != m_baudrate)
            return "Conflicting can port config detected";
    // The instance table (and the stack) hold 32: in/out nodes could not
    // name a 33rd.
    if (nodeN2kHandleCnt >= MAX_HANDLES)
        return "Too many NMEA 2000 handle nodes (at most 32)";
    return std::string();
}

void NodeN2kHandle::takeCharge(const std::string& port)
{
    m_canName = QString::fromStdString(port);
    if (port == "can0") {
        m_inChargeOfCan1 = false;
        // Read before the flag is set on the next line: the first node on the port finds it false
        // and takes charge, later ones find it true. With two in charge, each device would be
        // asked twice. Ports other than can0 and can1 have no device map to look after.
        m_inChargeOfCan0 = !m_handleCan0Defined;
        m_handleCan0Defined = true;
    } else if (port == "can1") {
        m_inChargeOfCan0 = false;
        m_inChargeOfCan1 = !m_handleCan1Defined;
        m_handleCan1Defined = true;
    }
    m_rqstTimeCnt = 0;
    m_checkTimeCnt = 0;
    m_once = false;
}

void NodeN2kHandle::openStack(const Json::Value& value, const std::string& port)
{
    // Zeroed first, so that a field not set below is 0.
    N2KProfile profile{};
    profile.idNumber = uint32_t(number(value, "unique_number"));
    profile.manCode = uint16_t(number(value, "manuf_code"));
    profile.ecuInst = uint8_t(number(value, "ecu_instance"));
    profile.funcInst = uint8_t(number(value, "function_instance"));
    const long long functionClass = number(value, "function_class");
    // 25130 gives class 25 and function 130. wholeRefusal() has made sure that both halves fit 8
    // bits.
    profile.devClass = uint8_t(functionClass / 1000);
    profile.function = uint8_t(functionClass % 1000);
    profile.dcInst = uint8_t(number(value, "system_instance"));
    profile.indGroup = uint8_t(number(value, "industry_group"));
    const Json::Value& sca = TopologyFile::at(value, "self_conf_address");
    profile.sca = sca.isBool() && sca.asBool();
    profile.preferredAddress = uint8_t(number(value, "source_address"));

    // The status is kept because connect() and onCycleTick() test it: after a failure there is no
    // thread, no callback and no polling.
    m_nmea2000_status = nmea2000_init(&m_nmea2000_handle, port.c_str(), &profile);
    if (m_nmea2000_status != 0) {
        Log << getName() << ": Failed to init libn2kstack (" << m_nmea2000_status << ")" << std::endl;
        setState(ERROR, "Failed to init libn2kstack", true);
        return;
    }
    n2kMessageDef* defs = nullptr;
    uint32_t count = 0;
    N2kXmlParser* parser = Application::getN2kParser();
    // The table lives for the process: the stack keeps its buffers in it.
    if (parser && parser->getParsedMsgs(&defs, &count))
        nmea2000_set_usedMessagesDef(m_nmea2000_handle, defs);

    const nmea2000_handle h = m_nmea2000_handle;
    nmea2000_set_databaseVersion(h, uint16_t(number(value, "database_version")));
    nmea2000_set_productCode(h, uint8_t(number(value, "product_code")));
    nmea2000_set_modelId(h, TopologyFile::member(value, "model_id").c_str());
    nmea2000_set_manufacturerSoftwareVersion(h, TopologyFile::member(value, "software_version").c_str());
    nmea2000_set_manufacturerModelVersion(h, TopologyFile::member(value, "model_version").c_str());
    nmea2000_set_manufacturerModelSerialCode(h, TopologyFile::member(value, "serial_num").c_str());
    nmea2000_set_certifLevel(h, uint8_t(number(value, "certif_level")));
    nmea2000_set_loadEqui(h, uint8_t(number(value, "load_equiv")));
    nmea2000_set_installationDescription1(h, TopologyFile::member(value, "instal_desc1").c_str());
    nmea2000_set_installationDescription2(h, TopologyFile::member(value, "instal_desc2").c_str());
    nmea2000_set_manufacturerInfo(h, TopologyFile::member(value, "manuf_info").c_str());

    // Reached only with the stack open, since a failed opening has returned above.
    if (N2kXmlCodec* codec = Application::getN2kCodec())
        codec->setConnectState(h, m_canName, true);
}

void NodeN2kHandle::registerInstance()
{
    if (nodeN2kHandleCnt < MAX_HANDLES) {
        pInstance[nodeN2kHandleCnt] = this;
        // The number is the index in the table, which getInstance() and the destructor rely on.
        m_instanceNbr = nodeN2kHandleCnt;
        ++nodeN2kHandleCnt;
    } else {
        m_instanceNbr = INVALID_INSTANCE;
    }
}

NodeN2kHandle::~NodeN2kHandle()
{
    if (m_pThreadN2kHandle) {
        // The thread was given this node and the stack handle, so it must have ended before the
        // node goes away.
        m_pThreadN2kHandle->stop();
        m_pThreadN2kHandle->join();
        delete m_pThreadN2kHandle;
        m_pThreadN2kHandle = nullptr;
    }
    // Instance numbers stay as they are; the entry no longer leads here.
    if (m_instanceNbr < MAX_HANDLES && pInstance[m_instanceNbr] == this)
        pInstance[m_instanceNbr] = nullptr;
}

NodeN2kHandle* NodeN2kHandle::getInstance(uint8_t instanceNbr)
{
    // Null for a number not given out yet as well as for a node already destroyed.
    return instanceNbr < nodeN2kHandleCnt ? pInstance[instanceNbr] : nullptr;
}

NodeN2kHandle* const* NodeN2kHandle::getInstances()
{
    // The first getInstanceNb() entries are in use, and some of them may be null.
    return pInstance;
}

uint8_t NodeN2kHandle::getInstanceNb()
{
    return nodeN2kHandleCnt;
}

void NodeN2kHandle::resetRegistry()
{
    // One living node blocks the reset: starting again at 0 would give its number to another node
    // and overwrite its entry.
    for (uint8_t i = 0; i < nodeN2kHandleCnt; ++i)
        if (pInstance[i])
            return;
    nodeN2kHandleCnt = 0;
    m_handleCan0Defined = false;
    m_handleCan1Defined = false;
}

void NodeN2kHandle::getListAsPdv(PredefValues& pdv)
{
    pdv.nbPv = 0;
    for (uint8_t i = 0; i < nodeN2kHandleCnt && pdv.nbPv < PredefValues::MAX_PREDEF_VALUES; ++i)
        if (pInstance[i])
            pdv.add(pInstance[i]->m_name, int32_t(pInstance[i]->m_instanceNbr));
}

bool NodeN2kHandle::connect()
{
    if (!disabled() && getState() != ERROR && m_nmea2000_status == 0) {
        // Created here but started in onStart(), after the callbacks have been set.
        m_pThreadN2kHandle = new ThreadN2kHandle("N2kHandle-" + getName(), this, m_nmea2000_handle);
        if (m_inChargeOfCan0 || m_inChargeOfCan1) {
            // Only the node in charge listens, so a message is recorded through one node per port.
            // The callback is static and gets the node back from the last argument.
            nmea2000_set_rcvCallBack(m_nmea2000_handle, PGN_ADDRESS_CLAIM, pgnRcvCallback, this);
            nmea2000_set_rcvCallBack(m_nmea2000_handle, PGN_PRODUCT_INFO, pgnRcvCallback, this);
            nmea2000_set_rcvCallBack(m_nmea2000_handle, PGN_CONFIG_INFO, pgnRcvCallback, this);
        }
    }
    return Node::connect();
}

void NodeN2kHandle::onStart()
{
    Node::onStart();
    if (m_pThreadN2kHandle)
        m_pThreadN2kHandle->start();
}

void NodeN2kHandle::onStop()
{
    Node::onStop();
    if (m_pThreadN2kHandle) {
        // The thread object is kept for the destructor, which calls stop() and join() on it again
        // before deleting it.
        m_pThreadN2kHandle->stop();
        m_pThreadN2kHandle->join();
    }
}

// Gives the map of the port this node is in charge of, with its mutex. When the node is in charge
// of none it returns null and leaves *mutex untouched, so callers must test the map before they
// lock.
CanDevicesMonitorsMap* NodeN2kHandle::monitor(pthread_mutex_t** mutex) const
{
    if (m_inChargeOfCan0) {
        *mutex = &m_devicesMonitorCan0Mutex;
        return &m_devicesMonitorCan0;
    }
    if (m_inChargeOfCan1) {
        *mutex = &m_devicesMonitorCan1Mutex;
        return &m_devicesMonitorCan1;
    }
    return nullptr;
}

void NodeN2kHandle::pgnRcvCallback(void* arg, uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size,
                                   timespec)
{
    NodeN2kHandle* self = static_cast<NodeN2kHandle*>(arg);
    if (!self)
        return;
    // Decoding comes before the lock is taken, so the map's mutex is not held while the codec
    // works.
    if (N2kXmlCodec* codec = Application::getN2kCodec()) {
        // Longer payloads than 255 bytes are cut, never wrapped round.
        const uint8_t len = uint8_t(std::min<size_t>(size, 255));
        codec->decode(Application::getN2kParser(), 255, pgn, data, len, false, srcAddr, self->m_canName);
    }
    pthread_mutex_t* mutex = nullptr;
    CanDevicesMonitorsMap* map = self->monitor(&mutex);
    if (!map)
        return;
    MutexLock lock(*mutex);
    CanDevicesMonitorsMap::iterator it = map->find(srcAddr);
    // The first message from an address creates its entry. Of the three flags only the claim can
    // be set at this point; the other two are set by later messages.
    if (it == map->end()) {
        CanDeviceMonitor m;
        m.bAddClaimDefined = pgn == PGN_ADDRESS_CLAIM;
        map->insert(srcAddr, m);
        return;
    }
    if (pgn == PGN_ADDRESS_CLAIM)
        it->bAddClaimDefined = true;
    else if (pgn == PGN_PRODUCT_INFO)
        it->bProductInfoDefined = true;
    else if (pgn == PGN_CONFIG_INFO)
        it->bConfigInfoDefined = true;
}

void NodeN2kHandle::insertInDeviceMonitorMap(const QString& canName, uint8_t srcAddr)
{
    CanDevicesMonitorsMap* map = nullptr;
    pthread_mutex_t* mutex = nullptr;
    if (canName == QLatin1String("can0")) {
        map = &m_devicesMonitorCan0;
        mutex = &m_devicesMonitorCan0Mutex;
    } else if (canName == QLatin1String("can1")) {
        map = &m_devicesMonitorCan1;
        mutex = &m_devicesMonitorCan1Mutex;
    } else {
        return;
    }
    MutexLock lock(*mutex);
    // A known address keeps its entry, and with it the flags and the request count gathered so
    // far.
    if (!map->contains(srcAddr))
        map->insert(srcAddr, CanDeviceMonitor());
}

CanDevicesMonitorsMap NodeN2kHandle::deviceMonitor(const QString& canName)
{
    if (canName == QLatin1String("can0")) {
        MutexLock lock(m_devicesMonitorCan0Mutex);
        // The returned copy is made while the lock is still held, so the caller can read it
        // without the mutex. A port other than can0 and can1 gives an empty map.
        return m_devicesMonitorCan0;
    }
    if (canName == QLatin1String("can1")) {
        MutexLock lock(m_devicesMonitorCan1Mutex);
        return m_devicesMonitorCan1;
    }
    return CanDevicesMonitorsMap();
}

void NodeN2kHandle::sendRequest(uint32_t requestedPgn, uint8_t destination)
{
    n2kMessageDef* def = findMsgDef(m_nmea2000_handle, PGN_ISO_REQUEST);
    // Without a definition there is no buffer to fill, and the transmit call below is made with a
    // null one.
    if (def) {
        if (def->msgLength < ISO_REQUEST_LENGTH || !def->pTxSignals) {
            // The database gives the request fewer bytes than it carries:
            // writing them would run past the stack's buffer.
            if (!m_shortRequestLogged.exchange(true))
                Log << getName() << ": ISO request not sent: the database gives PGN 59904 "
                    << unsigned(def->msgLength) << " bytes, 8 are needed" << std::endl;
            return;
        }
        uint8_t* p = def->pTxSignals;
        // The PGN goes out lowest byte first: 126996 is 0x1F014 and becomes 14 F0 01. The five
        // bytes left are filled with 0xFF.
        p[0] = uint8_t(requestedPgn);
        p[1] = uint8_t(requestedPgn >> 8);
        p[2] = uint8_t(requestedPgn >> 16);
        memset(p + 3, 0xFF, ISO_REQUEST_LENGTH - 3);
    }
    TransmitPGN(m_nmea2000_handle, PGN_ISO_REQUEST, ISO_REQUEST_LENGTH, ISO_REQUEST_PRIORITY, destination, def);
}

void NodeN2kHandle::sendAddClaimRqst(uint8_t destination)
{
    sendRequest(PGN_ADDRESS_CLAIM, destination);
}

void NodeN2kHandle::sendProductInfoRqst(uint8_t destination)
{
    sendRequest(PGN_PRODUCT_INFO, destination);
}

void NodeN2kHandle::sendConfigInfoRqst(uint8_t destination)
{
    sendRequest(PGN_CONFIG_INFO, destination);
}

void NodeN2kHandle::pollPass()
{
    pthread_mutex_t* mutex = nullptr;
    CanDevicesMonitorsMap* map = monitor(&mutex);
    if (!map)
        return;
    MutexLock lock(*mutex);
    for (CanDevicesMonitorsMap::iterator it = map->begin(); it != map->end(); ++it) {
        CanDeviceMonitor& m = it.value();
        // A device that does not answer is left alone after this many passes, until
        // checkMonitorMapVsJson() sets its count back to 0.
        if (m.nbRqst >= MAX_POLL_PASSES)
            continue;
        if (!m.bAddClaimDefined)
            sendAddClaimRqst(it.key());
        if (!m.bProductInfoDefined)
            sendProductInfoRqst(it.key());
        if (!m.bConfigInfoDefined)
            sendConfigInfoRqst(it.key());
        // Counts the pass even when nothing was missing, so a complete device reaches the limit
        // too.
        ++m.nbRqst;
    }
}

void NodeN2kHandle::onCycleTick()
{
    if (m_nmea2000_status != 0)
        return;
    if (!m_once) {
        m_once = true;
        // A pool thread that already failed keeps its ERROR.
        if (getState() != ERROR)
            setState(OPERATIONAL, "", false);
    }
    if (!m_inChargeOfCan0 && !m_inChargeOfCan1)
        return;
    ++m_rqstTimeCnt;
    // Start-up phase: three requests to all devices, each at its own tick. Later the counter moves
    // between POLL_RESTART_TICK and POLL_TICK, so the requests to all are not repeated and a pass
    // comes every POLL_TICK - POLL_RESTART_TICK ticks.
    if (m_rqstTimeCnt < POLL_RESTART_TICK) {
        if (m_rqstTimeCnt == RQST_ADDRESS_CLAIM_TICK)
            sendAddClaimRqst(N2K_ADDR_GLOBAL);
        else if (m_rqstTimeCnt == RQST_PRODUCT_INFO_TICK)
            sendProductInfoRqst(N2K_ADDR_GLOBAL);
        else if (m_rqstTimeCnt == RQST_CONFIG_INFO_TICK)
            sendConfigInfoRqst(N2K_ADDR_GLOBAL);
    } else if (m_rqstTimeCnt >= POLL_TICK) {
        m_rqstTimeCnt = POLL_RESTART_TICK;
        pollPass();
    }
    // This counter runs apart from the request counter, so the file check also takes place during
    // start-up.
    if (++m_checkTimeCnt >= CHECK_TICKS) {
        m_checkTimeCnt = 0;
        checkMonitorMapVsJson();
    }
}

std::string NodeN2kHandle::devicesFilePath() const
{
    return devicesFilePath(m_canName);
}

std::string NodeN2kHandle::devicesFilePath(const QString& canName)
{
    // For can0 this is the hidden directory ".can0" inside the configuration directory.
    return Configuration::getConfDir() + "/." + canName.toStdString() + "/devicesInformation.json";
}

bool NodeN2kHandle::readDevicesFile(const std::string& who, const QString& canName, Json::Value& root)
{
    std::string errors;
    std::ifstream in(devicesFilePath(canName), std::ios::binary);
    if (!in) {
        Log << who << ": Failed to open devicesInformation.json" << std::endl;
        return false;
    }
    if (!JsonInput::parse(in, root, errors)) {
        Log << who << ": Failed to create JSON doc: " << errors << std::endl;
        return false;
    }
    // Must be known before the member names are asked for, which JsonCpp allows on an object but
    // not on an array or a string.
    if (!root.isObject()) {
        Log << who << ": JSON is not an object" << std::endl;
        return false;
    }
    // An empty object counts as a failure, so the caller leaves the map alone instead of clearing
    // the flags of every device.
    if (root.empty()) {
        Log << who << ": JSON object is empty" << std::endl;
        return false;
    }
    return true;
}

void NodeN2kHandle::checkMonitorMapVsJson()
{
    pthread_mutex_t* mutex = nullptr;
    CanDevicesMonitorsMap* map = nullptr;
    if (m_canName == QLatin1String("can0")) {
        map = &m_devicesMonitorCan0;
        mutex = &m_devicesMonitorCan0Mutex;
    } else if (m_canName == QLatin1String("can1")) {
        map = &m_devicesMonitorCan1;
        mutex = &m_devicesMonitorCan1Mutex;
    } else {
        return;
    }
    Json::Value root;
    // The file is read before the lock is taken, so the receive callback does not wait for the
    // disk.
    if (!readDevicesFile(getName(), m_canName, root))
        return;
    MutexLock lock(*mutex);
    // The marks are cleared first and set for each address found in the file; what is still
    // unmarked at the end is missing from it.
    for (CanDevicesMonitorsMap::iterator it = map->begin(); it != map->end(); ++it)
        it->checked = false;
    for (const std::string& key : root.getMemberNames()) {
        uint8_t address = 0;
        // A member name that is no address is logged and passed over; the other records are still
        // compared.
        if (!N2kDeviceRegistry::addressFromMemberName(key, address)) {
            Log << getName() << ": N2K Address " << key << " is not valid" << std::endl;
            continue;
        }
        CanDevicesMonitorsMap::iterator it = map->find(address);
        // The file knows a device that has not been heard yet. Its new entry lets pollPass() ask
        // for it, and the mark keeps the last loop from treating it as missing.
        if (it == map->end()) {
            CanDeviceMonitor m;
            m.checked = true;
            map->insert(address, m);
            continue;
        }
        CanDeviceMonitor& m = it.value();
        m.checked = true;
        const Json::Value& rec = root[key];
        auto fileFlag = [&](const char* member) {
            const Json::Value& v = TopologyFile::at(rec, member);
            // Only the string "1" counts as set; a JSON number 1, true or a missing member reads
            // as not set.
            return v.isString() && v.asString() == "1";
        };
        bool* flags[] = {&m.bAddClaimDefined, &m.bProductInfoDefined, &m.bConfigInfoDefined};
        const char* members[] = {"AddClaimDefined", "ProductInfoDefined", "ConfigInfoDefined"};
        for (int i = 0; i < 3; ++i) {
            // A difference either way clears the flag and restarts the requests. If the product
            // info was received but the file does not say "1", the device is asked again and its
            // answer is decoded anew. Flags that agree are left as they are.
            if (fileFlag(members[i]) != *flags[i]) {
                *flags[i] = false;
                m.nbRqst = 0;
            }
        }
    }
    for (CanDevicesMonitorsMap::iterator it = map->begin(); it != map->end(); ++it) {
        // A device heard on the bus but absent from the file is asked for all three items again,
        // with a fresh count of passes.
        if (!it->checked) {
            it->bAddClaimDefined = it->bProductInfoDefined = it->bConfigInfoDefined = false;
            it->nbRqst = 0;
        }
    }
}
