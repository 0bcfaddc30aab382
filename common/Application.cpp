// Start and stop sequences of the working process. The order matters: the
// HTTP API is up before the graph exists, the engine threads and the nodes
// start only on a graph that deployed without errors, and at the end every
// thread loop is told to end before the nodes they call are deleted.
#include "Application.h"

#include "ApplicationServices.h"
#include "BoardHooks.h"
#include "Configuration.h"
#include "Decimals.h"
#include "ThreadCycle.h"
#include "ThreadCycleMonitor.h"
#include "ThreadLeds.h"
#include "ThreadLowBatt.h"
#include "ThreadMidnight.h"
#include "ThreadPeon.h"
#include "ThreadRtc.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/Deployer.h"
#include "nodes/NodeBase.h"
#include "nodes/system/NodeSystem.h"
#include "utils/system/Thread.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char* const DASHES = "---------------------------------------------------------------------";
const char* const N2K_DATABASE = "/resources/N2KdatabaseSorted.xml";

void banner(const char* text)
{
    Log << DASHES << std::endl;
    Log << text << std::endl;
    Log << DASHES << std::endl;
}

void call(ApplicationServices::Hooks::Step step)
{
    if (step)
        step();
}

// A uniform id in 1..65535 from the minimal-standard generator (a seed of 0
// becomes 1 inside it). The seed is the time in seconds mixed with the process
// id: a working process restarted within the same second must not show the
// same session to the browsers, which tell a restart by a new id.
uint16_t drawSessionId()
{
    const uint64_t seed = uint64_t(time(nullptr)) ^ (uint64_t(getpid()) << 16);
    std::minstd_rand0 generator(static_cast<std::minstd_rand0::result_type>(seed % 2147483647u));
    std::uniform_int_distribution<int> uniform(1, 65535);
    return static_cast<uint16_t>(uniform(generator));
}

void nameMainThread(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    Thread::addTidName(pid_t(syscall(SYS_gettid)), name);
}

// Memory locked against paging. Pages are locked as they are first used, not
// all at once: every thread reserves a stack of hundreds of KiB of which it
// touches a few pages, and the libraries map far more than the unit reads, so
// locking whole mappings would keep hundreds of MiB resident for nothing. A
// kernel without on-fault locking gets the whole mappings locked. Some
// environments (containers without CAP_IPC_LOCK and a small RLIMIT_MEMLOCK)
// refuse it; the unit then runs with ordinary paging rather than not at all.
void lockMemory()
{
    int result = mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
    if (result != 0 && errno == EINVAL)
        result = mlockall(MCL_CURRENT | MCL_FUTURE);
    if (result != 0)
        Log << "Error, mlockall failed: " << strerror(errno) << ", running without locked memory" << std::endl;
}

// Message queues are in-process here, so the system's queue memory limit
// does not bound them: a refusal to raise it is only noted.
void raiseQueueLimit()
{
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_MSGQUEUE, &unlimited) != 0)
        Log << "Unable to set MSG queues limits: " << strerror(errno) << " (not needed by in-process queues)"
            << std::endl;
}

void listConstructorErrors()
{
    Log << "Application: some components reported errors at creation :" << std::endl;
    Log << DASHES << std::endl;
    for (std::string message : Application::constructorErrors()) {
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        Log << message << std::endl;
    }
    Log << DASHES << std::endl;
}

// What the service threads call in the node engine (and, on a power cut, in
// the application).
void connectEngineHooks()
{
    BoardHooks::Hooks board;
    board.nodesInError = [] { return int(NodeBase::getNbNodesOnErrorState()); };
    board.countLowBatt = [] { NodeSystem::m_lowBatt++; };
    board.halt = Application::halt;
    BoardHooks::set(board);
    NodeBase::installCycleHooks();
    // Settings of nodes that are neither deployed nor on a disabled flow page go.
    Configuration::setNodeNameCheck(NodeBase::isNodeName);
}

} // namespace

void Application::start()
{
    const ApplicationServices::Hooks& services = ApplicationServices::get();
    banner("---------------------- STARTING APPLICATION -------------------------");
    m_sessionId = drawSessionId();

    const char* root = getenv("CORVANE_ROOT");
    const bool haveRoot = root && *root;
    const std::string databasePath = haveRoot ? std::string(root) + N2K_DATABASE : std::string();

    nameMainThread(m_name);
    setlocale(LC_NUMERIC, "C");

    bool ok = haveRoot;
    if (!haveRoot)
        Log << "ERROR, CORVANE_ROOT is not set: the installation root is required" << std::endl;
    if (ok) {
        lockMemory();
        raiseQueueLimit();

        connectEngineHooks();
        ThreadLeds::create();
        ThreadLowBatt::create();

        Configuration::create();
        if (!Configuration::parse())
            Log << "----------- WARNING Configuration error ------------" << std::endl;

        call(services.graphsPagesCreate);
        Decimals::create();

        Log << "PARSING XML" << std::endl;
        if (services.n2kParserCreate)
            m_pNmea2000_parser = services.n2kParserCreate(databasePath);
        if (services.n2kCodecCreate)
            m_pNmea2000_codec = services.n2kCodecCreate();
        Log << "Data recorder git tag : " << Application::VERSION_TAG << std::endl;

        ThreadPeon::create();
        ThreadMidnight::create();
        ThreadRtc::create();

        banner("---------------------- LAUNCH WEB SERVER ----------------------------");
        call(services.webServerCreate);

        banner("---------------------- DEPLOYING APPLICATION ------------------------");
        m_pDeployer = Deployer::create(m_nodePath);
        m_pDeployer->deploy();

        if (Deployer::getStatus() != Deployer::DEPLOYED) {
            Log << "Application: failed to deploy" << std::endl;
            ok = false;
        } else if (!constructorErrors().empty()) {
            listConstructorErrors();
            ok = false;
        }
    }
    if (ok) {
        Configuration::clean();
        banner("---------------------- APPLICATION DEPLOYED -------------------------");
        call(services.probesCreate);
        ThreadCycle::create();
        ThreadCycleMonitor::create();
        banner("---------------------- LAUNCH WS SERVER -----------------------------");
        call(services.wsServerCreate);
        m_pDeployer->start();

        setStatus(RUNNING);
        banner("---------------------- APPLICATION STARTED --------------------------");
        return;
    }
    setStatus(ERROR);
    banner("---------------------- APPLICATION ERROR ----------------------------");
}

void Application::stop()
{
    if (!m_pInstance)
        return;
    const ApplicationServices::Hooks& services = ApplicationServices::get();

    Log << DASHES << std::endl;
    Log << "---------------------- STOPPING THE APPLICATION ---------------------" << std::endl;
    Log << DASHES << std::endl;
    Log << "Application: Stop WS Server" << std::endl;
    call(services.wsServerStop);

    setEnd(true);

    Log << "Application: Stop system threads ..." << std::endl;
    ThreadLowBatt::destroy();
    ThreadLeds::destroy();
    ThreadRtc::destroy();
    ThreadMidnight::destroy();
    ThreadCycleMonitor::destroy();
    ThreadCycle::destroy();
    call(services.probesDestroy);

    Log << "Application: Invoking UnDeployer..." << std::endl;
    if (m_pDeployer) {
        m_pDeployer->stop();
        m_pDeployer->undeploy();
        Deployer::destroy();
        m_pDeployer = nullptr;
    }

    ThreadPeon::destroy();

    Log << "Application: Stop Web Server" << std::endl;
    call(services.webServerDestroy);
    call(services.wsServerDestroy);

    Decimals::destroy();
    call(services.graphsPagesDestroy);
    Log << "Application: Destroy configuration" << std::endl;
    Configuration::destroy();

    if (services.n2kDelete && (m_pNmea2000_parser || m_pNmea2000_codec))
        services.n2kDelete(m_pNmea2000_parser, m_pNmea2000_codec);
    m_pNmea2000_parser = nullptr;
    m_pNmea2000_codec = nullptr;

    destroy();
    Log << "---------------------- APPLICATION STOPPED --------------------------" << std::endl;
    Log << DASHES << std::endl;
}
