// The part of Application that every library needs (stop flag, status,
// constructor errors). The start and stop sequences live in Application.cpp.
#include "Application.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/system/MutexAttr.h"

#include <csignal>
#include <mutex>
#include <unistd.h>

Application* Application::m_pInstance = nullptr;
std::atomic<bool> Application::m_end{false};
std::string Application::m_name;
Application::Status Application::m_status = Application::NONE;
uint16_t Application::m_sessionId = 0;
Deployer* Application::m_pDeployer = nullptr;
std::list<std::string> Application::m_constructorErrors;
std::string Application::m_nodePath;
std::string Application::m_confDir;
std::atomic<bool> Application::m_archiveReady{false};
pthread_mutex_t Application::m_statusMutex = PTHREAD_MUTEX_INITIALIZER;
N2kXmlParser* Application::m_pNmea2000_parser = nullptr;
N2kXmlCodec* Application::m_pNmea2000_codec = nullptr;

// Later calls return the existing instance and ignore their name. After destroy, a new call makes
// a fresh instance and clears the stop flag, but the list of constructor errors carries over.
Application* Application::create(const std::string& name)
{
    if (!m_pInstance) {
        // Once per process, before any thread exists: the mutex is never
        // re-initialised while in use.
        static bool statusMutexMade = false;
        if (!statusMutexMade) {
            statusMutexMade = true;
            if (MutexAttr::pthread_mutex_robust_init(&m_statusMutex) != 0)
                notifyConstructorError("Application:Application: failed to initialize m_statusMutex\n");
        }
        m_pInstance = new Application();
        m_end.store(false);
        m_name = name;
        // Must follow the mutex set-up above, because setStatus locks m_statusMutex. A LOWBATT
        // left from an earlier run stays in place here until resetStatus is called.
        setStatus(STARTING);
    }
    return m_pInstance;
}

// Deletes the instance only; status, name, paths and errors are static and keep their values. From
// then on reboot and halt do nothing, since both test m_pInstance.
void Application::destroy()
{
    if (m_pInstance) {
        Log << "~Application" << std::endl;
        delete m_pInstance;
        m_pInstance = nullptr;
    }
}

Application::~Application() = default;

void Application::setStatus(Status status)
{
    pthread_mutex_lock(&m_statusMutex);
    // Tested under the same lock as the write, so no other thread can slip LOWBATT in between and
    // have it overwritten.
    if (m_status != LOWBATT)
        m_status = status;
    pthread_mutex_unlock(&m_statusMutex);
}

void Application::resetStatus()
{
    pthread_mutex_lock(&m_statusMutex);
    m_status = NONE;
    pthread_mutex_unlock(&m_statusMutex);
}

Application::Status Application::getStatus()
{
    pthread_mutex_lock(&m_statusMutex);
    Status s = m_status;
    pthread_mutex_unlock(&m_statusMutex);
    return s;
}

// Holds off setStatus and getStatus in other threads until the matching statusUnlock.
void Application::statusLock() { pthread_mutex_lock(&m_statusMutex); }
void Application::statusUnlock() { pthread_mutex_unlock(&m_statusMutex); }

const char* Application::statusName(unsigned status)
{
    // Indexed by the Status value, so the order must follow the enum: 2 gives RUNNING, while 7,
    // one past LOWBATT, gives "UNKNOWN". A new status needs its name added at the same position.
    static const char* const names[] = {
        "Application::NONE",    "Application::STARTING",  "Application::RUNNING", "Application::EXITING",
        "Application::REBOOTING", "Application::ERROR", "Application::LOWBATT",
    };
    return status < sizeof(names) / sizeof(names[0]) ? names[status] : "UNKNOWN";
}

namespace {
// The one mutex behind the three functions below; being a local static, it is built on first use,
// and the language makes that thread-safe.
std::mutex& constructorErrorsMutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

void Application::notifyConstructorError(const std::string& message)
{
    std::lock_guard<std::mutex> lock(constructorErrorsMutex());
    m_constructorErrors.push_back(message);
}

std::list<std::string> Application::constructorErrors()
{
    std::lock_guard<std::mutex> lock(constructorErrorsMutex());
    // The copy is complete before the lock is released, so the caller can walk it while other
    // threads go on reporting.
    return m_constructorErrors;
}

void Application::clearConstructorErrors()
{
    std::lock_guard<std::mutex> lock(constructorErrorsMutex());
    m_constructorErrors.clear();
}

void Application::setNodePath(const std::string& path)
{
    Log << "Setting node topology path to:" << path << std::endl;
    m_nodePath = path;
}

void Application::setConfDir(const std::string& dir) { m_confDir = dir; }

void Application::reboot(void*)
{
    if (!m_pInstance)
        return;
    // Set before the signal is sent, so that code reacting to SIGTERM can already read REBOOTING.
    // If the status is LOWBATT it stays so, yet the signal still goes out.
    setStatus(REBOOTING);
    Log << "static void Application::reboot(void*)" << ": send SIGTERM" << std::endl;
    kill(getpid(), SIGTERM);
}

// Unlike reboot, leaves the status as it is; a caller that wants another one sets it beforehand.
void Application::halt()
{
    if (!m_pInstance)
        return;
    Log << "static void Application::halt()" << ": send SIGTERM" << std::endl;
    kill(getpid(), SIGTERM);
}
