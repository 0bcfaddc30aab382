/*
 * Turns the lines of a delimited text file into messages, paced by a timer or by the lines' own
 * time stamps. Both paths meet in processLine, which reads a line, parses its stamp if needed and
 * stores the fields, marking each output that got a value; sendRefreshedData then sends the marked
 * ones. The timer path sends a line one tick after reading it, the stamp path waits between the
 * two. The stop and restart flags link the end of the file, the tick and both paths. A constructor
 * that returns early leaves the node unconfigured, and connect then creates no thread.
 */
#include "nodes/replay/NodeReplayContainer.h"

#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "utils/Utils.h"
#include "utils/math/aUtilities.h"
#include "utils/system/EngineRunFlag.h"
#include "utils/system/MutexAttr.h"

#include <date/date.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

CORVANE_NODE_KIND(NodeReplayContainer, "replay");

namespace {

// Takes a JSON boolean or the exact text "true"; other text counts as false.
bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() ? v.asBool() : TopologyFile::member(object, key) == "true";
}

// Removes what a text editor or another system may leave in a line (carriage
// returns, control characters, bytes outside ASCII), but not the separator,
// which may be a tab.
void keepPrintable(std::string& line, char separator)
{
    std::string out;
    out.reserve(line.size());
    // The cast is needed because isprint is undefined for negative values, which bytes above 127
    // are where char is signed.
    for (char c : line)
        if (c == separator || std::isprint(static_cast<unsigned char>(c)))
            out.push_back(c);
    line.swap(out);
}

enum class Field { Parsed, NotANumber };

// The field as the kind's number type; out of range is not a number either.
Field parseDouble(const std::string& text, float& value)
{
    try {
        double d = std::stod(text);
        // The texts "inf" and "nan" pass as they are; a finite 1e39 is refused because it does not
        // fit a float.
        if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX))
            return Field::NotANumber;
        value = float(d);
        return Field::Parsed;
    } catch (const std::exception&) {
        return Field::NotANumber;
    }
}

// stoi stops at the first character that is no digit, so "12.7" gives 12. Text without a leading
// number, or a value such as 3000000000, throws and leaves value untouched.
Field parseInt(const std::string& text, int32_t& value)
{
    try {
        value = std::stoi(text);
        return Field::Parsed;
    } catch (const std::exception&) {
        return Field::NotANumber;
    }
}

uint64_t nowUs()
{
    timespec now;
    Utils::now_monotonic(&now);
    return Utils::timespec2usec(&now);
}

} // namespace

// 50 Hz gives 20000 µs; 5000 Hz would give 200 and is raised to 1000; 0.01 Hz would give 100 s and
// is cut to the timer's maximum. The result 0 makes the constructor choose time-stamp mode.
uint32_t NodeReplayContainer::periodUsFor(double frequency)
{
    // Written as a negation so that NaN, which fails every comparison, also ends here.
    if (!(frequency > 0))
        return 0;
    const double us = 1e6 / frequency;
    if (!(us >= MIN_PERIOD_US))
        return MIN_PERIOD_US;
    if (us >= ThreadTimer::MAX_PERIOD_US)
        return ThreadTimer::MAX_PERIOD_US;
    return uint32_t(us);
}

NodeReplayContainer::NodeReplayContainer(const Json::Value& object) : Node(object)
{
    if (!NodeRevision::matches(object, 2)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    const std::string separator = TopologyFile::member(object, "separatorType");
    m_separatorType = separator.empty() ? '\0' : separator[0];
    m_filePath = TopologyFile::member(object, "filePath");
    // A relative path names a file of the user's files, as for tables.
    if (!m_filePath.empty() && m_filePath[0] != '/')
        m_filePath = Configuration::getConfDir() + "/userfiles/" + m_filePath;
    m_headersTypeKey = TopologyFile::member(object, "headersTypeKey");
    m_loop = flag(object, "loop");

    const std::string frequency = TopologyFile::member(object, "frequency");
    if (!frequency.empty()) {
        const char* begin = frequency.c_str();
        char* end = nullptr;
        m_frequency = strtod(begin, &end);
        // The whole text must be a number: "50Hz" is refused. An absent frequency skips this block
        // and leaves 0, hence time-stamp mode.
        if (end == begin || *end != '\0' || std::isnan(m_frequency)) {
            setState(ERROR, "Invalid frequency '" + frequency + "'", true);
            return;
        }
    }
    m_periodUs = periodUsFor(m_frequency);
    m_useTimestamps = m_periodUs == 0;

    if (m_useTimestamps) {
        const std::string format = TopologyFile::member(object, "timestampFormat");
        if (format.empty()) {
            // An empty format reads nothing and would give every line the
            // same stamp.
            setState(ERROR, "Timestamp format missing", true);
            return;
        }
        // Each quoted part stands for one leading column: "%F","%T" becomes the format %F %T with
        // a space after each part. parseTimestamp joins the columns in the same way, so the two
        // must change together.
        for (const std::string& part : aUtilities::split(format, ',')) {
            if (part.size() < 2 || part.front() != '"' || part.back() != '"') {
                setState(ERROR, "Timestamp format must be surrounded by quotes", false);
                return;
            }
            m_timestampKey.push_back(part);
            m_timestampFormat += part.substr(1, part.size() - 2) + " ";
        }
    }

    m_stream.open(m_filePath);
    if (!m_stream.is_open()) {
        m_initMsg = "File not found";
        setState(ERROR, m_initMsg, true);
        return;
    }
    std::string header;
    std::getline(m_stream, header);
    // Without this the carriage return of a Windows line end would stay in the last column's name.
    // Data lines get the same treatment in readLine.
    keepPrintable(header, m_separatorType);
    m_headers = aUtilities::split(header, m_separatorType);

    const Json::Value& dicos = TopologyFile::at(object, "outputDicos");
    if (dicos.size() > MAX_OUTPUTS) {
        m_initMsg = "Too many outputs in outputDicos (" + std::to_string(dicos.size()) + ")";
        setState(ERROR, m_initMsg, true);
        return;
    }
    for (Json::ArrayIndex i = 0; dicos.isArray() && i < dicos.size(); ++i) {
        std::vector<std::string> keys =
            aUtilities::split(TopologyFile::member(TopologyFile::at(dicos, i), "headersTypeKey"), ',');
        // fillOutputData uses the position of a key as index into m_headers, so there may be no
        // more keys than columns. Fewer are fine: the remaining columns are left out of that
        // output.
        if (keys.size() > m_headers.size()) {
            m_initMsg = "Number of type keys (" + std::to_string(keys.size()) +
                        ") must not exceed number of variables in file (" + std::to_string(m_headers.size()) + ")";
            setState(ERROR, m_initMsg, true);
            return;
        }
        // These two vectors grow together, one entry per output; their common index is also the
        // output number used for sending.
        m_headersKey.push_back(std::move(keys));
        m_isRefreshed.push_back(false);
    }

    m_ucDataRestart = declareBooleanUcDataValue("Restart", false, false);
    if (m_useTimestamps)
        m_ucDataReplaySpeed = declareScalarUcDataValue("Replay_speed", true, 1, 0, 1000, 1, PredefValues());
    // A saved speed holds from the first line on.
    if (m_ucDataReplaySpeed)
        m_replaySpeed = float(m_ucDataReplaySpeed->asInteger());
    // Reached only when every check above passed; connect and onCycleTick rely on it.
    m_configured = true;
}

NodeReplayContainer::~NodeReplayContainer()
{
    // Set before the consumer is stopped, so that its loops find the flag as soon as their sleep
    // ends. The threads are stopped before the values and members go away.
    m_stopping = true;
    m_consumer.stop(&m_sleeper);
    m_timer.stop();
    delete m_ucDataRestart;
    delete m_ucDataReplaySpeed;
}

bool NodeReplayContainer::connect()
{
    if (m_configured && !disabled() && getState() != ERROR) {
        if (m_useTimestamps) {
            m_consumer.create("Consumer-" + getName(), [this] { sendAllUsingTimestamps(); });
        } else {
            m_timer.create("Timer-" + getName(), m_periodUs, &NodeReplayContainer::timerCallback, this);
        }
    }
    return Node::connect();
}

void NodeReplayContainer::onStart()
{
    Node::onStart();
    m_consumer.start();
    // A single call plays the whole record, since sendAllUsingTimestamps loops until a stop. Later
    // calls come from the restart button.
    m_consumer.addOneCall();
    m_timer.start();
}

void NodeReplayContainer::onStop()
{
    m_stopping = true;
    Node::onStop();
    m_consumer.stop(&m_sleeper);
    m_timer.stop();
}

void NodeReplayContainer::timerCallback(void* node)
{
    if (node)
        static_cast<NodeReplayContainer*>(node)->update();
}

// Sending before reading keeps the parsing time out of the pace. With a 20 ms period the first
// line is read at 20 ms and sent at 40 ms; the last line goes out on the tick that then finds the
// end of the file.
void NodeReplayContainer::update()
{
    MutexLock lock(m_nodeMutex);
    if (m_isStopRequested && !m_isRestartRequested)
        return;
    m_isStopRequested = false;
    if (m_lineReadOk)
        sendRefreshedData();
    m_lineReadOk = processLine();
}

// Call with the node mutex held; it is held again on return, whatever the result.
bool NodeReplayContainer::waitForRunningEngine()
{
    // Lines sent before every receiver started would be dropped.
    while (!EngineRunFlag::isRunning()) {
        if (m_stopping)
            return false;
        pthread_mutex_unlock(&m_nodeMutex);
        m_sleeper.sleepMs(1);
        pthread_mutex_lock(&m_nodeMutex);
    }
    return !m_stopping;
}

void NodeReplayContainer::sendAllUsingTimestamps()
{
    MutexLock lock(m_nodeMutex);
    if (!waitForRunningEngine())
        return;
    // A restart asked while the previous call was ending must not be lost.
    if (m_isRestartRequested)
        m_isStopRequested = false;
    // A restart taken up during play leaves its extra call queued. When the record then ends, that
    // call finds m_isStopRequested still set and returns without reading.
    while (!m_stopping && !m_isStopRequested) {
        const bool ok = processLine();
        if (m_stopping || m_isStopRequested)
            return;
        // A rejected line is skipped without a wait. A wait cut short by a restart also drops its
        // line, and the next processLine rewinds.
        if (ok && waitUntilNextTimestamp())
            sendRefreshedData();
    }
}

bool NodeReplayContainer::waitAborted() const
{
    return m_stopping || m_isRestartRequested;
}

// Schedules each line from the moment the previous one was due. For stamps 2 s apart at speed 4
// the delay is 2e9 / 4 / 1000 = 500000 µs.
bool NodeReplayContainer::waitUntilNextTimestamp()
{
    if (m_isReplayRestarted) {
        // The first line after the start or a rewind is due at once.
        m_isReplayRestarted = false;
        m_prevTime = nowUs();
        m_prevTimestamp = m_nextTimestamp;
        return true;
    }
    // The reference stamp and time stay as they are, so pacing resumes from the latest stamp:
    // after seconds 5, 3 and 6, the third line is due 1 s after the first, at speed 1.
    if (m_nextTimestamp < m_prevTimestamp) {
        setState(WARNING, "Timestamps are not in chronological order.", false);
        return true;
    }
    const double stampGapNs = double((m_nextTimestamp - m_prevTimestamp).count());
    if (stampGapNs > 0)
        m_passHadGap = true;
    // Only the first look can mean lateness. After a wake-up the delay may be shorter than the
    // elapsed time merely because the speed was raised.
    bool firstLook = true;
    int64_t delay = 0;
    for (;;) {
        const float speed = m_replaySpeed.load(std::memory_order_acquire);
        if (!(speed > 0)) {
            // Paused: the time spent here is not the line's lateness.
            const uint64_t pausedAt = nowUs();
            pthread_mutex_unlock(&m_nodeMutex);
            m_sleeper.sleepMs(PAUSE_CHECK_MS);
            pthread_mutex_lock(&m_nodeMutex);
            if (waitAborted())
                return false;
            m_prevTime += nowUs() - pausedAt;
            continue;
        }
        // Computed anew on every pass, so a new speed applies to the whole gap: with 10 s between
        // stamps, going from speed 1 to 2 after 4 s makes the delay 5 s and leaves 1 s to wait.
        delay = int64_t(stampGapNs / double(speed) / 1000.0);
        const uint64_t now = nowUs();
        const int64_t elapsed = int64_t(now - m_prevTime);
        if (firstLook && delay < elapsed) {
            setState(WARNING, "Could not replay data at the desired pace.", false);
            break;
        }
        firstLook = false;
        if (elapsed >= delay)
            break;
        timespec due;
        Utils::usecToTimespec(m_prevTime + uint64_t(delay), &due);
        pthread_mutex_unlock(&m_nodeMutex);
        m_sleeper.sleepUntil(due);
        pthread_mutex_lock(&m_nodeMutex);
        // Woken by a stop, a restart or a new speed (looked at again above).
        if (waitAborted())
            return false;
    }
    // Advances by the planned delay, not to the present time, so lateness does not add up. A line
    // due after 100 ms but sent after 130 leaves the next 100 ms gap only 70 ms to wait.
    m_prevTime += uint64_t(delay);
    m_prevTimestamp = m_nextTimestamp;
    return true;
}

void NodeReplayContainer::rewind()
{
    m_prevTime = nowUs();
    // Reading past the end sets the fail bit, and seekg does nothing while it is set.
    m_stream.clear();
    m_stream.seekg(0);
    std::string line;
    std::getline(m_stream, line); // the header
    m_isRestartRequested = false;
    m_isReplayRestarted = true;
    m_playedInPass = false;
    m_passHadGap = false;
}

// False means that this call gave no usable line, not that the replay is over; the end shows in
// m_isStopRequested. The restart request is looked at before any read, so it also works at the end
// of the file.
bool NodeReplayContainer::readLine()
{
    std::string line;
    bool rewound = false;
    if (m_isRestartRequested) {
        rewind();
        rewound = true;
    } else if (!std::getline(m_stream, line)) {
        // The end of the file. (A last line without a line end is read by
        // the getline above and played like the others.)
        if (!m_loop) {
            setState(OPERATIONAL, "End of record reached", true);
            m_isStopRequested = true;
            return false;
        }
        if (!m_playedInPass) {
            // A whole pass gave nothing to play: looping again would spin.
            setState(WARNING, "No playable line in file: replay stopped", false);
            m_isStopRequested = true;
            return false;
        }
        if (m_useTimestamps && !m_passHadGap) {
            // Every line of the pass was due at once: so would be every
            // line of the next passes.
            setState(WARNING, "Timestamps of the file span no time: replay stopped", false);
            m_isStopRequested = true;
            return false;
        }
        rewind();
        rewound = true;
    }
    if (rewound && !std::getline(m_stream, line)) {
        // Nothing after the header: the next read ends the pass.
        m_data.clear();
        return false;
    }
    keepPrintable(line, m_separatorType);
    m_data = aUtilities::split(line, m_separatorType);
    // Fields are matched to columns by position alone, so a missing or extra separator would put
    // values under the wrong names.
    if (m_data.size() != m_headers.size()) {
        setState(WARNING,
                 "Data size (" + std::to_string(m_data.size()) + ") not equal to headers size (" +
                     std::to_string(m_headers.size()) + ")",
                 false);
        return false;
    }
    return true;
}

bool NodeReplayContainer::parseTimestamp()
{
    std::string text;
    const size_t k = m_timestampKey.size();
    for (size_t i = 0; i < k && i < m_data.size(); ++i)
        text += m_data[i] + " ";
    std::istringstream in(text);
    TimePoint stamp;
    date::from_stream(in, m_timestampFormat.c_str(), stamp);
    if (k > m_data.size() || in.fail()) {
        setState(WARNING, "Timestamp parsing failed. " + text + " not matching " + m_timestampFormat, false);
        return false;
    }
    // Changed only after a successful parse, so a line with a bad stamp does not disturb the pace
    // of the next one.
    m_nextTimestamp = stamp;
    return true;
}

void NodeReplayContainer::fillOutputData()
{
    for (size_t i = 0; i < m_headersKey.size(); ++i) {
        NodeData& out = m_nodeData[i];
        const std::vector<std::string>& keys = m_headersKey[i];
        for (size_t j = 0; j < keys.size() && j < m_data.size(); ++j) {
            const std::string& field = m_data[j];
            // An empty field writes nothing and does not mark the output; if another column marks
            // it, the earlier value of this one is left in place here.
            if (field.empty())
                continue;
            const std::string& key = keys[j];
            if (key == "d") {
                float value = 0;
                if (parseDouble(field, value) != Field::Parsed) {
                    setState(WARNING, "Data \"" + field + "\" not interpretable as double", false);
                    continue;
                }
                out[m_headers[j]] = value;
            } else if (key == "i") {
                int32_t value = 0;
                if (parseInt(field, value) != Field::Parsed) {
                    setState(WARNING, "Data \"" + field + "\" not interpretable as integer", false);
                    continue;
                }
                out[m_headers[j]] = value;
            } else if (key == "s") {
                out[m_headers[j]] = field;
            } else {
                continue;
            }
            // Reached only after a value was stored, as every refusal above continues with the
            // next column. One bad field therefore does not hold back the others.
            m_isRefreshed[i] = true;
        }
    }
}

bool NodeReplayContainer::processLine()
{
    // Cleared before the read, so that a line that fails cannot send the previous line's outputs
    // again.
    for (size_t i = 0; i < m_isRefreshed.size(); ++i)
        m_isRefreshed[i] = false;
    if (!readLine())
        return false;
    if (m_useTimestamps && !parseTimestamp())
        return false;
    m_playedInPass = true;
    // Comes before the fields are stored, so that a warning about one of them is not overwritten
    // at once.
    setState(OPERATIONAL, "", false);
    fillOutputData();
    return true;
}

void NodeReplayContainer::sendRefreshedData()
{
    bool sent = false;
    for (size_t i = 0; i < m_isRefreshed.size(); ++i) {
        if (m_isRefreshed[i]) {
            send(&m_nodeData[i], uint8_t(i));
            sent = true;
        }
    }
    // Counts lines, not messages: a line sent on three outputs adds 1, a line without any value
    // adds nothing.
    if (sent)
        m_linesSent.fetch_add(1, std::memory_order_acq_rel);
}

void NodeReplayContainer::onCycleTick()
{
    if (!m_configured)
        return;
    const bool pushed = m_ucDataRestart && m_ucDataRestart->asBoolean();
    // Acts on the release: button states 0, 1, 1, 0 over four ticks give one request, at the
    // fourth. The request is set before the call is queued and the sleep ended, so the woken
    // thread finds it.
    if (m_isRestartButtonPushed.load(std::memory_order_acquire) && !pushed) {
        m_isRestartRequested = true;
        m_consumer.addOneCall();
        m_sleeper.stopSleep();
    }
    m_isRestartButtonPushed.store(pushed, std::memory_order_release);

    if (m_ucDataReplaySpeed) {
        const float speed = m_ucDataReplaySpeed->asFloat();
        // Not a number: the speed in use stays.
        if (std::isfinite(speed) && speed >= 0 && speed != m_replaySpeed.load(std::memory_order_acquire)) {
            // Stored before the sleep is ended, so that the waiting thread works out its delay
            // with the new speed.
            m_replaySpeed.store(speed, std::memory_order_release);
            m_sleeper.stopSleep();
        }
    }
}
