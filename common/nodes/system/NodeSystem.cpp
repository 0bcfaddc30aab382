/*
 * Periodic system health monitor: a timer calls periodicTask, which reads temperature, CPU, memory
 * and network counters from the kernel's text files, adds load figures kept by the rest of the
 * program, and sends everything on output 0. The first run sets units and finds out which sources
 * exist, and later runs refresh the values and turn counters into loads over the interval. Levels
 * that are too high end up in the status values and "System status", whereas a source that cannot
 * be read sets the node state to WARNING. Serial loads and CAN baud rates come in through static
 * setters into tables shared by all instances.
 */
#include "nodes/system/NodeSystem.h"

#include "ThreadCycle.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/NodeFactory.h"
#include "nodes/ThreadInputData.h"
#include "nodes/UcDataValue.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "utils/Utils.h"
#include "utils/system/DevicePath.h"
#include "web/ThreadWebServer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

CORVANE_NODE_KIND(NodeSystem, "system");

std::atomic<uint32_t> NodeSystem::m_lowBatt{0};

namespace {
// Guards g_loads. The serial loads are set and read through static methods, so the callers need
// not be on the timer's thread.
std::mutex g_loadMutex;
NodeSystem::SerialLoad g_loads[NodeSystem::SERIAL_PORTS];
// Index 0 is can0 and index 1 is can1. Zero means that no rate has been reported, and canLoad then
// keeps the rate it already has.
std::atomic<unsigned int> g_canBaudrates[2];

std::atomic<unsigned int>* canBaudrateOf(const std::string& itfName)
{
    if (itfName == "can0")
        return &g_canBaudrates[0];
    if (itfName == "can1")
        return &g_canBaudrates[1];
    // Null stands for an unknown interface, and both callers test for it: a set is ignored and a
    // get returns 0.
    return nullptr;
}

constexpr const char* TEMP_PATH = "/sys/class/thermal/thermal_zone0/temp";
constexpr const char* STAT_PATH = "/proc/stat";
constexpr const char* MEMINFO_PATH = "/proc/meminfo";
constexpr const char* NETDEV_PATH = "/proc/net/dev";

// Published status codes. Their numeric order follows severity, but the code only ever picks one
// of them and never combines them.
constexpr int32_t STATUS_OK = 1;
constexpr int32_t STATUS_WARNING = 3;
constexpr int32_t STATUS_ALARM = 7;

void setDecimals(NodeDataValue& v, int8_t decimals)
{
    if (NodeDataValueAdd* add = v.getAdd())
        add->setDevicePreferedDecimals(decimals);
}

// A whole line of digits (optionally signed) as a number; false otherwise.
bool parseInteger(const std::string& text, long long& out)
{
    const char* s = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a leftover error from an earlier call
    // would reject a good number.
    errno = 0;
    out = std::strtoll(s, &end, 10);
    if (end == s || errno != 0)
        return false;
    // Only trailing blanks may follow the digits: "45123 " is accepted, "45123x" is not.
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')
        ++end;
    return *end == '\0';
}
} // namespace

// The overflow and low-voltage counts are taken as starting points, so the first run reports as
// changes only what happened after construction. The non-zero counts themselves still raise the
// alarm.
NodeSystem::NodeSystem(const Json::Value& object)
    : Node(object), m_temperature(NAN), m_memUsage(NAN), m_lastInputOverflow(getInputOverflow()),
      m_lastLowBatt(m_lowBatt.load())
{
    const char* conf = getenv("CORVANE_CONF");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    m_confPath = conf ? conf : "";
    // Gives the first readIfStat a start time, so its elapsed time runs from construction.
    clock_gettime(CLOCK_MONOTONIC, &m_lastReadIfStat);
}

NodeSystem::~NodeSystem()
{
    // The timer holds a raw pointer to this node, so it is stopped before the members its callback
    // uses are destroyed.
    m_timer.stop();
}

bool NodeSystem::connect()
{
    // The timer is only created here, with the period converted to microseconds, and onStart sets
    // it going. A disabled node or one in ERROR gets none.
    if (!disabled() && getState() != ERROR)
        m_timer.create("Timer-" + getName(), uint32_t(PERIOD_MS) * 1000u, &NodeSystem::timerCallback, this);
    return Node::connect();
}

void NodeSystem::onStart()
{
    // The base class starts first, so no evaluation is triggered before it. onStop goes the other
    // way round.
    Node::onStart();
    m_timer.start();
}

void NodeSystem::onStop()
{
    // No evaluation sends while the node stops.
    m_timer.stop();
    Node::onStop();
}

void NodeSystem::timerCallback(void* arg)
{
    if (arg)
        static_cast<NodeSystem*>(arg)->periodicTask();
}

// ---- Statics ---------------------------------------------------------------

uint32_t NodeSystem::getInputOverflow()
{
    return ThreadInputData::getInputOverflow();
}

void NodeSystem::setSerialLoad(float load, std::string portName, bool input)
{
    // Accepts exactly "COM" and one digit from 1 to SERIAL_PORTS, and silently ignores any other
    // name. The check keeps the index below within the table: "COM3" gives entry 2.
    if (portName.size() != 4 || portName.compare(0, 3, "COM") != 0 || portName[3] < '1' ||
        portName[3] > char('0' + SERIAL_PORTS))
        return;
    std::lock_guard<std::mutex> lock(g_loadMutex);
    SerialLoad& l = g_loads[portName[3] - '1'];
    (input ? l.in : l.out) = load;
    // One direction is enough to mark the port as known. writeCommon then publishes both Rx and Tx
    // for it.
    l.hasInfo = true;
}

NodeSystem::SerialLoad NodeSystem::getSerialLoad(int port)
{
    if (port < 1 || port > SERIAL_PORTS)
        return SerialLoad();
    // The entry is copied under the lock, so the caller never sees a half-written pair of loads.
    std::lock_guard<std::mutex> lock(g_loadMutex);
    return g_loads[port - 1];
}

NodeSystem::SerialLoad NodeSystem::clampSerialLoad(int port)
{
    if (port < 1 || port > SERIAL_PORTS)
        return SerialLoad();
    // The limit is written back into the shared table, not just into the returned copy: a stored
    // 130 becomes 100 for later getSerialLoad calls too, until the next setSerialLoad.
    std::lock_guard<std::mutex> lock(g_loadMutex);
    SerialLoad& l = g_loads[port - 1];
    if (l.in > 100.0f)
        l.in = 100.0f;
    if (l.out > 100.0f)
        l.out = 100.0f;
    return l;
}

void NodeSystem::setCanBaudrate(unsigned int baudrate, std::string itfName)
{
    if (std::atomic<unsigned int>* rate = canBaudrateOf(itfName))
        rate->store(baudrate);
}

unsigned int NodeSystem::getCanBaudrate(const std::string& itfName)
{
    std::atomic<unsigned int>* rate = canBaudrateOf(itfName);
    return rate ? rate->load() : 0;
}

// ---- Readings --------------------------------------------------------------

void NodeSystem::fail(const char* text)
{
    // Records a failure for the current run. periodicTask clears it before each run and turns it
    // into the state at the end. With several failures in one run, the last text wins.
    m_nodeErr = true;
    m_nodeErrStr = text;
}

bool NodeSystem::readCpuTemp()
{
    std::ifstream in(DevicePath::get(TEMP_PATH));
    if (!in) {
        fail("Failed to open CPU Temp");
        return false;
    }
    // Room for 7 characters and the terminator. A longer line makes getline set the fail bit
    // without reaching the end of the file, which the test below rejects.
    char line[8] = {};
    in.getline(line, sizeof line);
    long long milli = 0;
    // A line longer than 7 characters, or one that is no number, is no
    // temperature (never 0 °C).
    if ((in.fail() && !in.eof()) || !parseInteger(line, milli)) {
        fail("Failed to read CPU Temp");
        return false;
    }
    // The kernel gives thousandths of a degree: 45123 becomes 45.123. The member is only written
    // on success, so a failed read leaves the previous temperature in place.
    m_temperature = float(milli) / 1000.0f;
    return true;
}

uint8_t NodeSystem::readStatsCPU()
{
    std::ifstream in(DevicePath::get(STAT_PATH));
    if (!in) {
        fail("Failed to open CPU stat");
        return 0;
    }
    // Counts the entries filled, the combined "cpu" line included, so MAX_CPU bounds the total and
    // the cores together. The return value 0 means nothing usable was read.
    uint8_t i = 0;
    std::string line;
    while (i < MAX_CPU && std::getline(in, line)) {
        if (line.compare(0, 3, "cpu") != 0)
            continue;
        std::istringstream words(line);
        std::string label;
        words >> label;
        uint64_t col[NUM_CPU_STATES] = {};
        for (uint8_t c = 0; c < NUM_CPU_STATES; ++c)
            if (!(words >> col[c])) {
                col[c] = 0; // older kernels have fewer columns
                break;
            }
        CoreData& d = m_coreData[i];
        // The combined line is labelled just "cpu", three characters, while the cores carry a
        // number. The kernel writes the combined line first, which is why index 0 is used as the
        // CPU total.
        d.label = label.size() == 3 ? "cpu_average" : label;
        d.activeTime = col[S_USER] + col[S_NICE] + col[S_SYSTEM] + col[S_IRQ] + col[S_SOFTIRQ] + col[S_STEAL] +
                       col[S_GUEST] + col[S_GUEST_NICE];
        // Time spent waiting for I/O counts as idle, so a machine that is only waiting for its
        // disk does not show as loaded.
        d.idleTime = col[S_IDLE] + col[S_IOWAIT];
        ++i;
    }
    return i;
}

void NodeSystem::computeCpuLoads(bool sinceBoot)
{
    // Turns the counters in m_coreData into whole percentages. With `sinceBoot` the ratio covers
    // the totals, otherwise the growth since the previous call. A zero total or span leaves the
    // old percentage and avoids a division by zero.
    for (uint8_t i = 0; i < m_nbCPUs; ++i) {
        const CoreData& now = m_coreData[i];
        const CoreData& last = m_lastCoreData[i];
        const uint64_t total = now.activeTime + now.idleTime;
        if (sinceBoot) {
            if (total != 0)
                m_cpuUsages[i] = uint8_t(now.activeTime * 100u / total);
        } else if (now.activeTime < last.activeTime || now.idleTime < last.idleTime) {
            // Counters gone backwards: nothing to tell of this interval.
            m_cpuUsages[i] = 0;
        } else {
            // Example: active going from 1000 to 1030 and idle from 4000 to 4070 gives a span of
            // 5100 - 5000 = 100 and a usage of 30 * 100 / 100 = 30.
            const uint64_t span = total - (last.activeTime + last.idleTime);
            if (span != 0)
                m_cpuUsages[i] = uint8_t((now.activeTime - last.activeTime) * 100u / span);
        }
        // Done in every branch, also after counters went backwards, so the next interval starts
        // from a valid base.
        m_lastCoreData[i] = now;
    }
}

bool NodeSystem::readMemInfo()
{
    std::ifstream in(DevicePath::get(MEMINFO_PATH));
    if (!in) {
        fail("Failed to open Mem info");
        return false;
    }
    bool hasTotal = false, hasAvailable = false;
    uint64_t total = 0, available = 0;
    std::string line;
    // Stops as soon as both keys are found, in whichever order they come. Lines without a colon or
    // without digits after it are passed over.
    while (!(hasTotal && hasAvailable) && std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        if (key != "MemTotal" && key != "MemAvailable")
            continue;
        char* end = nullptr;
        const char* digits = line.c_str() + colon + 1;
        // Parsing stops at the unit that follows the number. If no digit was read, `end` stays at
        // `digits` and the line is ignored.
        const unsigned long long kb = std::strtoull(digits, &end, 10);
        if (end == digits)
            continue;
        if (key == "MemTotal") {
            total = kb;
            hasTotal = true;
        } else {
            available = kb;
            hasAvailable = true;
        }
    }
    // A zero total is refused because it is the divisor below. The members are untouched on
    // failure, so laterRun publishes the last good memory figures again.
    if (!hasTotal || !hasAvailable || total == 0) {
        fail("Failed to read Mem info");
        return false;
    }
    m_memTotal = total;
    m_memAvailable = available;
    // More available than in total (a bad reading) is no memory in use.
    const uint64_t used = total > available ? total - available : 0;
    m_memUsage = float(double(used) / double(total) * 100.0);
    return true;
}

float NodeSystem::getConfUsage()
{
    const int64_t size = Utils::getPartitionSize(m_confPath);
    const int64_t freeBytes = Utils::getPartitionFreeSpace(m_confPath);
    // A size of zero or less cannot be a divisor. The caller still publishes the returned 0 with
    // an OK level, and the failure shows in the node state instead.
    if (size <= 0) {
        fail("Failed to determine Conf usage");
        return 0.0f;
    }
    // More free space than the size counts as nothing used. Example: size 1000 and free 250 give
    // 750 used, so 75 percent.
    const int64_t used = size > freeBytes ? size - freeBytes : 0;
    return float(double(used) * 100.0 / double(size));
}

void NodeSystem::Itf::update(uint64_t now)
{
    hasInfo = true;
    // A first reading, one after an idle period, or a counter that went
    // backwards (an interface reset) shows no traffic.
    last = (count == 0 || now < count) ? now : count;
    count = now;
}

void NodeSystem::readIfStat()
{
    std::ifstream in(DevicePath::get(NETDEV_PATH));
    // Leaving here keeps the time stamp and counters as they were, so the next successful read
    // measures both over the same longer interval.
    if (!in) {
        fail("Failed to open io stat");
        return;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsedUs = (int64_t(now.tv_sec) - int64_t(m_lastReadIfStat.tv_sec)) * 1000000 +
                              (int64_t(now.tv_nsec) - int64_t(m_lastReadIfStat.tv_nsec)) / 1000;
    // The time since the previous reading, which canLoad and the Ethernet rate divide by. Zero
    // marks an unusable interval, and both then report no load.
    m_elapsedIfStatSec = elapsedUs > 0 ? float(elapsedUs) / 1000000.0f : 0.0f;
    m_lastReadIfStat = now;
    std::string line;
    while (std::getline(in, line)) {
        // Also keeps substr below within the line, as it throws when the start lies past the end.
        if (line.size() < 6)
            continue;
        // The kernel right-aligns names to six characters, so a four-letter name starts at
        // position 2.
        const std::string name = line.substr(2, 4);
        Itf* itf = name == "eth0" ? &m_eth0 : name == "can0" ? &m_can0 : name == "can1" ? &m_can1 : nullptr;
        if (!itf)
            continue;
        // The kernel writes a wide first counter right after the colon.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream words(line.substr(colon + 1));
        uint64_t c[10] = {};
        bool ok = true;
        // All ten columns up to the sent packets must be read. A short or malformed line leaves
        // the interface's counters unchanged.
        for (uint64_t& v : c)
            ok = ok && bool(words >> v);
        if (!ok)
            continue;
        // Receive and transmit are added together: bytes (columns 0 and 8) for Ethernet, packets
        // (columns 1 and 9) for CAN, where the load is counted in frames.
        itf->update(itf == &m_eth0 ? c[0] + c[8] : c[1] + c[9]);
    }
}

float NodeSystem::canLoad(const Itf& itf, int index)
{
    // A reported rate is remembered in m_canBaudrate, so the calculation still has a rate when
    // none is reported.
    const unsigned int reported = getCanBaudrate(index == 0 ? "can0" : "can1");
    if (reported != 0)
        m_canBaudrate[index] = float(reported);
    if (m_elapsedIfStatSec <= 0.0f)
        return 0.0f;
    // Frames the bus could carry in the interval. MAX_CAN_FRAMES_PER_S applies at 250000 baud and
    // scales with the rate: at 500000 over 10 s the capacity is 20 times that constant.
    const double capacity =
        double(m_elapsedIfStatSec) * MAX_CAN_FRAMES_PER_S * double(m_canBaudrate[index]) / 250000.0;
    const double load = double(itf.delta()) * 100.0 / capacity;
    // The capacity is an estimate, so the result is capped at 100.
    return float(load > 100.0 ? 100.0 : load);
}

// ---- Evaluation ------------------------------------------------------------

namespace {

// Writes `figure` (its unit and decimals when `setUnit`) and its status
// after the level check: above `a` 7 (logging `alarmLine` when there is
// one), above `w` 3, else 1.
template <typename T>
void levelCheck(NodeData& out, const char* name, T figure, const std::string& statusName, T w, T a,
                const char* alarmLine, bool& alarm, bool& warning, bool setUnit = false,
                PhysicalUnit::UNIT unit = PhysicalUnit::PERCENT, int8_t decimals = 1)
{
    // `figure`, `w` and `a` share the type T, which is why callers with uint8_t figures name
    // int32_t explicitly.
    NodeDataValue& v = out[name];
    v = figure;
    if (setUnit) {
        v.setUnit(unit);
        setDecimals(v, decimals);
    }
    int32_t status = STATUS_OK;
    // Both limits are exclusive: with 70 and 80, a figure of 80 is a warning and 80.1 an alarm.
    // The flags are only ever raised here, so they collect the worst level over all checks of a
    // run.
    if (figure > a) {
        status = STATUS_ALARM;
        alarm = true;
        if (alarmLine)
            Log << alarmLine << std::endl;
    } else if (figure > w) {
        status = STATUS_WARNING;
        warning = true;
    }
    NodeDataValue& s = out[statusName];
    s = status;
    s.setUnit(PhysicalUnit::BITFIELD);
}

} // namespace

void NodeSystem::writeCpuTemperature(NodeData& out, RunFlags& f, bool setUnit)
{
    levelCheck(out, "CPU Temperature", m_temperature, "Status_CpuTemperature", 70.0f, 80.0f,
               "SYSTEM: CPU Temperature too high", f.alarm, f.warning, setUnit, PhysicalUnit::CELSIUS, 1);
}

void NodeSystem::writeMemory(NodeData& out, RunFlags& f, bool setUnit)
{
    // The figures are in kilobytes, so 32 bits are enough for up to 4 TiB.
    out["Mem Total"] = uint32_t(m_memTotal);
    out["Mem Available"] = uint32_t(m_memAvailable);
    if (setUnit) {
        out["Mem Total"].setUnit(PhysicalUnit::KILOBYTES);
        out["Mem Available"].setUnit(PhysicalUnit::KILOBYTES);
    }
    levelCheck(out, "Mem Usage", m_memUsage, "Status_MemUsage", 70.0f, 85.0f, "SYSTEM: Mem usage too high", f.alarm,
               f.warning, setUnit);
}

void NodeSystem::writeWebRefresh(NodeData& out, RunFlags& f, bool setUnit)
{
    // Returns before any value is written, so "Web refresh" and its status are not updated.
    // Setting m_webPublished also keeps writeCommon from reporting a slowdown.
    if (ThreadWebServer::launchFailed()) {
        // A server that never started publishes nothing: nothing is late,
        // and its start said once that the API is not served.
        m_webPublished = true;
        m_webRefresh = 0;
        return;
    }
    // r: the longest gap between two publishing passes, 0 when none ended.
    // The figure is the delay beyond the nominal 250 ms, so a pass exactly on
    // time reads 0 too: only the missing pass is an alarm by itself.
    const uint32_t r = ThreadWebServer::getAndResetRefreshMs();
    m_webPublished = r != 0;
    m_webRefresh = m_webPublished ? int(int64_t(r) - 250) : 0;
    NodeDataValue& v = out["Web refresh"];
    v = int32_t(m_webRefresh);
    if (setUnit)
        v.setUnit(PhysicalUnit::MILLISECONDS);
    int32_t status = STATUS_WARNING;
    // Examples: a gap of 900 ms gives 650 and is OK, 1300 gives 1050 and is a warning, 1600 gives
    // 1350 and is an alarm.
    if (!m_webPublished || m_webRefresh > 1250) {
        status = STATUS_ALARM;
        f.alarm = true;
        Log << "SYSTEM: Web refresh too long" << std::endl;
    } else if (m_webRefresh <= 750) {
        status = STATUS_OK;
    } else {
        f.warning = true;
    }
    NodeDataValue& s = out["Status_WebRefresh"];
    s = status;
    s.setUnit(PhysicalUnit::BITFIELD);
}

// The part shared by both runs. It has to follow writeWebRefresh and the update of m_cycleUsage,
// because the slowdown test uses the results of both.
void NodeSystem::writeCommon(NodeData& out, RunFlags& f, bool setUnit)
{
    const uint32_t overflow = getInputOverflow();
    out["Node input overflow"] = overflow;
    // Any non-zero count is an alarm on every run, whereas the slowdown test below reacts only to
    // a count that changed since the last run.
    if (overflow != 0)
        f.alarm = true;
    const bool slowdown = overflow != m_lastInputOverflow || ThreadCycle::isStuck() || m_cycleUsage > 80.0f ||
                          !m_webPublished || m_webRefresh > 1000;
    out["Slowdown detected"] = slowdown;
    if (slowdown)
        Log << "SYSTEM: Slowdown detected" << std::endl;
    m_lastInputOverflow = overflow;

    // Must precede the Ethernet and CAN figures, which use the counters and the elapsed time it
    // sets.
    readIfStat();
    if (m_eth0.hasInfo) {
        NodeDataValue& v = out["Ethernet"];
        // Bytes per second over 1024: 1024000 bytes in 10 s give 100.
        v = m_elapsedIfStatSec > 0.0f ? float(double(m_eth0.delta()) / (double(m_elapsedIfStatSec) * 1024.0)) : 0.0f;
        if (setUnit) {
            v.setUnit(PhysicalUnit::KILOBYTES_PER_SECOND);
            setDecimals(v, 1);
        }
    }
    // The published numbers differ from the interface names: can0 is shown as Can 2, and can1 as
    // Can 1.
    if (m_can0.hasInfo)
        levelCheck(out, "Bus Load Can 2", canLoad(m_can0, 0), "Status_Can2", 50.0f, 70.0f,
                   "SYSTEM: CAN2 usage too high", f.alarm, f.warning, setUnit);
    if (m_can1.hasInfo)
        levelCheck(out, "Bus Load Can 1", canLoad(m_can1, 1), "Status_Can1", 50.0f, 70.0f,
                   "SYSTEM: CAN1 usage too high", f.alarm, f.warning, setUnit);

    for (int n = 1; n <= SERIAL_PORTS; ++n) {
        const SerialLoad l = clampSerialLoad(n);
        if (!l.hasInfo)
            continue;
        const std::string port = "COM" + std::to_string(n);
        const std::string rxLine = "SYSTEM: " + port + "Rx usage too high";
        const std::string txLine = "SYSTEM: " + port + "Tx usage too high";
        levelCheck(out, (port + " Rx Load").c_str(), l.in, "Status_Com" + std::to_string(n) + "Rx", 60.0f, 80.0f,
                   rxLine.c_str(), f.alarm, f.warning, setUnit);
        levelCheck(out, (port + " Tx Load").c_str(), l.out, "Status_Com" + std::to_string(n) + "Tx", 60.0f, 80.0f,
                   txLine.c_str(), f.alarm, f.warning, setUnit);
    }

    levelCheck(out, "Records disk usage", ThreadDataLogger::getArchiveUsage(), "Status_RecordsDiskUsage", 80.0f,
               90.0f, "SYSTEM: Records disk usage too high", f.alarm, f.warning, setUnit);
    levelCheck(out, "Records files usage", ThreadDataLogger::getArchiveFilesUsage(), "Status_RecordsFilesUsage",
               80.0f, 90.0f, nullptr, f.alarm, f.warning, setUnit);

    // Loaded once, so the published count, the comparison and the stored value agree even if the
    // counter moves meanwhile.
    const uint32_t lowBatt = m_lowBatt.load();
    out["Voltage too low"] = lowBatt;
    if (lowBatt != 0)
        f.alarm = true;
    out["Voltage too low detected"] = lowBatt != m_lastLowBatt;
    m_lastLowBatt = lowBatt;
}

void NodeSystem::firstRun(NodeData& out, RunFlags& f)
{
    // Set at the start, so this method runs once even when some of its readings fail.
    m_once = true;
    // Decides for the node's lifetime: if this first read fails, laterRun does not try the
    // temperature again. m_hasMemInfo works the same way.
    m_hasTempZone = readCpuTemp();
    if (m_hasTempZone) {
        Log << "CPU Temperature: " << m_temperature << std::endl;
        writeCpuTemperature(out, f, true);
    } else {
        Log << "No temperature device found" << std::endl;
    }

    m_nbCPUs = readStatsCPU();
    // Only sets the base for the next interval. CPU loads are first published by laterRun, once
    // two readings exist.
    computeCpuLoads(true);

    m_hasMemInfo = readMemInfo();
    if (m_hasMemInfo)
        writeMemory(out, f, true);
    else
        Log << "No meminfo entry in /proc" << std::endl;

    levelCheck(out, "Conf usage", getConfUsage(), "Status_ConfUsage", 70.0f, 85.0f, "SYSTEM: Conf usage too high",
               f.alarm, f.warning, true);
    // Connector and control usage, like the loop flag below, are measured in this first run only;
    // laterRun does not refresh them.
    levelCheck(out, "Output Connectors usage", float(NodeData::getNbGroups()) * 100.0f / float(NodeData::MAX_GROUPS),
               "Status_OutConnectorsUsage", 80.0f, 90.0f, "SYSTEM: Too many output connectors", f.alarm, f.warning,
               true);
    levelCheck(out, "Num Controls usage",
               float(UcDataValue::getNbUcVariables()) * 100.0f / float(UcDataValue::MAX_UC_VALUES),
               "Status_NumControlsUsage", 80.0f, 90.0f, "SYSTEM: Too many controls", f.alarm, f.warning, true);
    levelCheck(out, "Num Variables usage",
               float(NodeData::getNbVariables()) * 100.0f / float(NodeData::MAX_VARIABLES),
               "Status_NumVariablesUsage", 80.0f, 90.0f, "SYSTEM: Too many variables", f.alarm, f.warning, true);
    m_cycleUsage = ThreadCycle::getAndResetConsumedPercent();
    levelCheck(out, "Cycle usage", m_cycleUsage, "Status_CycleUsage", 60.0f, 80.0f, "SYSTEM: Cycle usage too high",
               f.alarm, f.warning, true);
    writeWebRefresh(out, f, true);
    writeCommon(out, f, true);
    out["Venzo loop detected"] = NodeBase::isLoopDetected();
    NodeDataValue& up = out["System uptime"];
    up = int32_t(m_uptime);
    up.setUnit(PhysicalUnit::SECONDS);
}

void NodeSystem::laterRun(NodeData& out, RunFlags& f)
{
    if (m_hasTempZone) {
        // The result is not checked: on failure the previous temperature is published again, and
        // fail() has already marked the run.
        readCpuTemp();
        writeCpuTemperature(out, f, false);
    }

    const uint8_t n = readStatsCPU();
    // With a different number of entries the indices may no longer match the same cores, so the
    // CPU figures are skipped. m_lastCoreData stays as it was, and the next matching run covers
    // the longer interval.
    if (n == m_nbCPUs && n != 0) {
        computeCpuLoads(false);
        // Entry 0 is the total, not a core.
        out["Num CPU"] = int32_t(m_nbCPUs - 1);
        levelCheck<int32_t>(out, "CPU Total", m_cpuUsages[0], "Status_CpuTotal", 70, 85,
                            "SYSTEM: CPU total too high", f.alarm, f.warning);
        for (uint8_t i = 1; i < m_nbCPUs; ++i) {
            const std::string name = "CPU " + std::to_string(i);
            levelCheck<int32_t>(out, name.c_str(), m_cpuUsages[i], "Status_Cpu" + std::to_string(i), 70, 85, nullptr,
                                f.alarm, f.warning, !m_showcpuOnce, PhysicalUnit::PERCENT, 0);
        }
        // The CPU values first appear here and not in firstRun, so their units need their own
        // flag. It is raised after the loop, which uses it for the cores.
        if (!m_showcpuOnce) {
            out["CPU Total"].setUnit(PhysicalUnit::PERCENT);
            setDecimals(out["CPU Total"], 0);
            m_showcpuOnce = true;
        }
    }

    if (m_hasMemInfo) {
        readMemInfo();
        writeMemory(out, f, false);
    }

    levelCheck(out, "Conf usage", getConfUsage(), "Status_ConfUsage", 70.0f, 85.0f, "SYSTEM: Conf usage too high",
               f.alarm, f.warning);
    levelCheck(out, "Num Variables usage",
               float(NodeData::getNbVariables()) * 100.0f / float(NodeData::MAX_VARIABLES),
               "Status_NumVariablesUsage", 80.0f, 90.0f, "SYSTEM: Too many variables", f.alarm, f.warning);
    m_cycleUsage = ThreadCycle::getAndResetConsumedPercent();
    levelCheck(out, "Cycle usage", m_cycleUsage, "Status_CycleUsage", 60.0f, 80.0f, "SYSTEM: Cycle usage too high",
               f.alarm, f.warning);
    writeWebRefresh(out, f, false);
    writeCommon(out, f, false);
    // Uptime is counted in runs, not read from a clock: each later run adds one period, and the
    // first run publishes the starting value.
    m_uptime += PERIOD_MS / 1000;
    out["System uptime"] = int32_t(m_uptime);
}

void NodeSystem::periodicTask()
{
    // Held for the whole run, since the readings, previous counters and error text are members
    // that overlapping runs would mix up.
    std::lock_guard<std::mutex> run(m_runMutex);
    NodeData* o = getOutput(0);
    if (!o)
        return;
    NodeData& out = *o;
    // Cleared on each run, so the node returns to OPERATIONAL as soon as a run has no failed
    // reading.
    m_nodeErr = false;
    m_nodeErrStr.clear();
    // Collects the levels of this run only. They feed "System status" and do not affect the node
    // state.
    RunFlags f;
    if (!m_once)
        firstRun(out, f);
    else
        laterRun(out, f);
    NodeDataValue& status = out["System status"];
    // The worst level wins: one alarm outweighs any number of warnings.
    status = int32_t(f.alarm ? STATUS_ALARM : f.warning ? STATUS_WARNING : STATUS_OK);
    status.setUnit(PhysicalUnit::BITFIELD);

    // The state first: whoever sees the figures sees the state they give.
    if (m_nodeErr)
        setState(WARNING, m_nodeErrStr, false);
    else
        setState(OPERATIONAL, "", false);
    send(&out, 0);
}
