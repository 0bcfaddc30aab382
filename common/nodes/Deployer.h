#pragma once
// Turns the topology file into the running graph and takes it down again.
// One per process; every operation runs on the main thread. The status is the
// engine's run flag: the cycle and timer threads only work while it is RUNNING.

#include <atomic>
#include <cstdint>
#include <string>

class Deployer
{
public:
    enum DeployStatus : uint32_t {
        IDLE = 0,
        DEPLOYING = 1,
        DEPLOYED = 2,
        RUNNING = 3,
        STOPPED = 4,
        UNDEPLOYING = 5,
        UNDEPLOYED = 6,
        ERROR = 7,
    };

    // Makes the singleton; when one exists it is given unchanged (the new path
    // is ignored).
    static Deployer* create(const std::string& path);
    static void destroy();
    // Once the instance is destroyed: the status goes back to IDLE, as before
    // any deployment (alarm checks off), for a process that builds another
    // graph from nothing.
    static void resetStatus();
    static Deployer* getInstance() { return m_pInstance; }
    // Read without lock by other threads; IDLE until a deployer acts.
    static DeployStatus getStatus() { return m_status.load(std::memory_order_acquire); }
    static const char* statusName(DeployStatus status);

    const std::string& getFileName() const { return m_fileName; }

    // Builds the graph from the file; false with status ERROR on failure.
    bool deploy();
    // Starts every element; status RUNNING.
    void start();
    // Stops every element; status STOPPED.
    void stop();
    // Deletes every element; status UNDEPLOYED.
    void undeploy();

private:
    explicit Deployer(const std::string& path);
    ~Deployer() = default;
    Deployer(const Deployer&) = delete;
    Deployer& operator=(const Deployer&) = delete;

    static void setStatus(DeployStatus status);
    static bool fail();
    // Keeps the names of the nodes that hold values for the requests that
    // name nodes, gives those nodes' outputs the names' group entries, and
    // logs a warning for each name that several of them bear.
    static void noteNodeNames();

    static Deployer* m_pInstance;
    static std::string m_fileName;
    static std::atomic<DeployStatus> m_status;
};

using DeployStatus = Deployer::DeployStatus;
