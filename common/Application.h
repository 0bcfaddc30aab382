#pragma once
// The working process's singleton: status, stop flag, session id and the list
// of constructor errors that keeps the graph from starting.

#include <atomic>
#include <cstdint>
#include <list>
#include <pthread.h>
#include <string>

class Deployer;
class N2kXmlParser;
class N2kXmlCodec;

class Application
{
public:
    enum Status : unsigned {
        NONE = 0,
        STARTING = 1,
        RUNNING = 2,
        EXITING = 3,
        REBOOTING = 4,
        ERROR = 5,
        LOWBATT = 6,
    };

    // The version tag of this software, logged at start and answered on the version route.
    static constexpr const char* VERSION_TAG = "TALUNE-2024.02";

    static Application* create(const std::string& name);
    static void destroy();
    static Application* instance() { return m_pInstance; }

    // Start and stop sequences of the working process.
    static void start();
    static void stop();

    // LOWBATT stays once set: the process ends with it.
    static void setStatus(Status status);
    // Back to NONE, LOWBATT included, for a process that plays more than one
    // run of the program (tests).
    static void resetStatus();
    static Status getStatus();
    static void statusLock();
    static void statusUnlock();
    static const char* statusName(unsigned status);

    static void reboot(void* unused);
    static void halt();

    // Any thread may report (a thread made at run time that cannot be), so
    // the list is read as a copy.
    static void notifyConstructorError(const std::string& message);
    static std::list<std::string> constructorErrors();
    static void clearConstructorErrors();

    // The stop flag: every thread loop ends once it is set.
    static bool theEnd() { return m_end.load(std::memory_order_acquire); }
    static void setEnd(bool end) { m_end.store(end, std::memory_order_release); }

    static const std::string& getName() { return m_name; }
    static uint16_t getSessionId() { return m_sessionId; }
    static const std::string& getNodePath() { return m_nodePath; }
    static void setNodePath(const std::string& path);
    static void setConfFileName(const std::string& name);
    static void setConfDir(const std::string& dir);
    static const std::string& getConfDir() { return m_confDir; }
    static std::string getConfFilePath();
    static void setArchiveReady() { m_archiveReady.store(true); }
    static bool getArchiveReady() { return m_archiveReady.load(); }
    static N2kXmlParser* getN2kParser() { return m_pNmea2000_parser; }
    static N2kXmlCodec* getN2kCodec() { return m_pNmea2000_codec; }
    static Deployer* getDeployer() { return m_pDeployer; }

private:
    Application() = default;
    ~Application();

    static Application* m_pInstance;
    static std::atomic<bool> m_end;
    static std::string m_name;
    static Status m_status;
    static uint16_t m_sessionId;
    static Deployer* m_pDeployer;
    static std::list<std::string> m_constructorErrors;
    static std::string m_nodePath;
    static std::string m_confDir;
    static std::atomic<bool> m_archiveReady;
    static pthread_mutex_t m_statusMutex;
    static N2kXmlParser* m_pNmea2000_parser;
    static N2kXmlCodec* m_pNmea2000_codec;
};
