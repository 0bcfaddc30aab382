/*
 * Keeps one table of definitions and one of values, keyed by raw identifier, and turns their
 * entries into datagrams. The push methods write an entry and mark it pending; exec sends the
 * pending ones each period, while the specific methods answer a request from the same tables,
 * pending or not. Entries stay after sending, so a later request can still be answered. Each send
 * holds its table's mutex until the last datagram has gone out, so a push waits meanwhile.
 */
#include "nodes/talune/ThreadTalune.h"

#include "Application.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

using namespace Talune;

namespace {

void initMutex(pthread_mutex_t* m, const char* what)
{
    // When the robust kind is refused, the failure is reported and a plain mutex takes its place,
    // so that later locks still find an initialized one.
    if (MutexAttr::pthread_mutex_robust_init(m) != 0) {
        Application::notifyConstructorError(std::string("ThreadTalune") + ":" + "ThreadTalune: failed to initialize " +
                                            what + "\n");
        pthread_mutex_init(m, nullptr);
    }
}

} // namespace

// The period is a whole number of milliseconds, rounded down: 30 passes a second give 33 ms. A
// frequency above 1000 would give 0, and exec would then loop without waiting.
ThreadTalune::ThreadTalune(const std::string& name, ThreadUdp* udp, uint16_t frequency)
    : Thread(name, true, PRIO)
    , m_periodMs(1000u / (frequency ? frequency : 1u))
    , m_pThreadUdp(udp)
{
    initMutex(&m_defMutex, "m_defMutex");
    initMutex(&m_valuesMutex, "m_valuesMutex");
}

ThreadTalune::~ThreadTalune()
{
    pthread_mutex_destroy(&m_defMutex);
    pthread_mutex_destroy(&m_valuesMutex);
}

void ThreadTalune::setWarningCallback(void (*fn)(void*), void* arg)
{
    MutexLock lock(m_defMutex);
    m_warningCallback = fn;
    m_warningCallbackArg = arg;
}

void ThreadTalune::sendDatagram(void* arg, const uint8_t* bytes, size_t len)
{
    // A lost datagram is replaced by the next change or request.
    if (ThreadUdp* udp = static_cast<ThreadUdp*>(arg))
        udp->sendbuf(reinterpret_cast<const char*>(bytes), len);
}

void ThreadTalune::sendCommunicationRequest()
{
    const std::string h = hello();
    sendDatagram(m_pThreadUdp, reinterpret_cast<const uint8_t*>(h.data()), h.size());
}

void ThreadTalune::pushDefToSend(const PackedDefArray* defs)
{
    MutexLock lock(m_defMutex);
    for (uint32_t k = 0; k < defs->size && k < COM_MAX_VARS; ++k) {
        // Once the table has filled up nothing more is taken.
        if (m_onWarning.load())
            return;
        const RawId key = defs->defs[k].id; // never a reference into a packed record
        // A known identifier is overwritten and becomes pending again; only a new one makes the
        // table grow.
        ExtendedPackedDef& e = m_defToSend[key];
        e.def = defs->defs[k];
        e.toSend = true;
        // The entry that brings the table to 1024 is itself kept. From then on updates of known
        // identifiers are turned away too. The callback runs with m_defMutex held, so it must not
        // wait for a thread that needs that lock.
        if (m_defToSend.size() >= COM_MAX_VARS) {
            m_onWarning.store(true);
            if (m_warningCallback)
                m_warningCallback(m_warningCallbackArg);
        }
    }
}

void ThreadTalune::pushValuesToSend(const PackedValuesArray* values)
{
    MutexLock lock(m_valuesMutex);
    for (uint32_t k = 0; k < values->size && k < COM_MAX_VARS; ++k) {
        const RawId key = values->values[k].id;
        // Only the latest value is kept: a variable pushed three times between two passes is sent
        // once, with its third value.
        ExtendedPackedValue& e = m_valuesToSend[key];
        e.value = values->values[k];
        e.toSend = true;
    }
}

void ThreadTalune::sendSpecificTaluneDefinition(int32_t id)
{
    MutexLock lock(m_defMutex);
    // The length after 25 records is 2 + 25 x 79 = 1977, which reaches 1968 and closes the
    // datagram; a 26th would take it past 2048.
    Packer packer(DEF_MSG, DEF_CLOSE_ABOVE + 1, &ThreadTalune::sendDatagram, m_pThreadUdp);
    if (id == ALL) {
        for (auto& entry : m_defToSend) {
            packer.add(&entry.second.def, sizeof(PackedDef));
            // Cleared so that the next regular pass does not repeat what this answer has just
            // sent.
            entry.second.toSend = false;
        }
    } else {
        auto it = m_defToSend.find(RawId(id));
        if (it != m_defToSend.end())
            packer.add(&it->second.def, sizeof(PackedDef));
    }
    // Full datagrams have already left from add(); this sends the remainder, and nothing for an
    // unknown identifier.
    packer.flush();
}

void ThreadTalune::sendSpecificTaluneValue(int32_t id)
{
    MutexLock lock(m_valuesMutex);
    // The longest datagram still open has 2009 bytes: a 37-byte record and the closing pair bring
    // it to exactly 2048.
    Packer packer(VALUE_MSG, VALUES_CLOSE_FROM, &ThreadTalune::sendDatagram, m_pThreadUdp);
    uint8_t record[1 + sizeof(PackedValueData)];
    if (id == ALL) {
        for (auto& entry : m_valuesToSend) {
            if (size_t n = writeRecord(entry.second.value, record))
                packer.add(record, n);
            entry.second.toSend = false;
        }
    } else {
        auto it = m_valuesToSend.find(RawId(id));
        if (it != m_valuesToSend.end())
            if (size_t n = writeRecord(it->second.value, record))
                packer.add(record, n);
    }
    packer.flush();
}

void ThreadTalune::sendRegularTaluneDefinition()
{
    MutexLock lock(m_defMutex);
    Packer packer(DEF_MSG, DEF_CLOSE_ABOVE + 1, &ThreadTalune::sendDatagram, m_pThreadUdp);
    for (auto& entry : m_defToSend) {
        if (!entry.second.toSend)
            continue;
        packer.add(&entry.second.def, sizeof(PackedDef));
        entry.second.toSend = false;
    }
    packer.flush();
}

void ThreadTalune::sendRegularTaluneValue()
{
    MutexLock lock(m_valuesMutex);
    Packer packer(VALUE_MSG, VALUES_CLOSE_FROM, &ThreadTalune::sendDatagram, m_pThreadUdp);
    uint8_t record[1 + sizeof(PackedValueData)];
    for (auto& entry : m_valuesToSend) {
        if (!entry.second.toSend)
            continue;
        if (size_t n = writeRecord(entry.second.value, record))
            packer.add(record, n);
        // Cleared even when the type gave no record, otherwise such an entry would be tried again
        // on every pass.
        entry.second.toSend = false;
    }
    packer.flush();
}

size_t ThreadTalune::definitionCount()
{
    MutexLock lock(m_defMutex);
    return m_defToSend.size();
}

void ThreadTalune::stop()
{
    // The flag is set before the wake-up; the other way round, the thread could wake, see no stop
    // and go back to sleep.
    Thread::stop();
    m_sleeper.stopSleep();
}

void ThreadTalune::exec()
{
    // Either stop flag ends the loop: the graph may stop before the
    // application does.
    while (!Application::theEnd() && !isStopped()) {
        timespec t0, t1;
        Utils::now_monotonic(&t0);
        // Until then the flags stay set, so the changes gathered meanwhile go out in the first
        // pass afterwards. Within a pass definitions go ahead of values.
        if (m_communicationEstablished.load()) {
            sendRegularTaluneDefinition();
            sendRegularTaluneValue();
        }
        Utils::now_monotonic(&t1);
        // The nanosecond difference may be negative: from 1.999 s to 2.001 s it is 1000 - 998 = 2
        // ms.
        const int64_t spentMs = (int64_t(t1.tv_sec) - t0.tv_sec) * 1000 + (int64_t(t1.tv_nsec) - t0.tv_nsec) / 1000000;
        // A pass of 4 ms in a period of 20 leaves 16 ms to sleep. One that overran is followed at
        // once by the next.
        if (spentMs < int64_t(m_periodMs) && !isStopped())
            m_sleeper.sleepUs(uint64_t(int64_t(m_periodMs) - spentMs) * 1000);
    }
}
