#pragma once
// Publishes every registered probe's changed groups every 300 ms.

#include "utils/system/Thread.h"

#include <forward_list>
#include <pthread.h>

class NodeProbe;

class ThreadProbes : public Thread
{
public:
    static constexpr uint64_t PERIOD_US = 300000;

    static void create();
    static void destroy();
    static ThreadProbes* instance() { return m_pInstance; }
    // Newest first; probes register while the graph is built.
    static void registerProbe(NodeProbe* probe);
    // A probe being deleted leaves the list.
    static void unregisterProbe(NodeProbe* probe);
    static bool isRegistered(const NodeProbe* probe);
    static void checkProbes();

protected:
    void exec() override;

private:
    ThreadProbes();

    static ThreadProbes* m_pInstance;
    static std::forward_list<NodeProbe*> m_probeList;
    static pthread_mutex_t m_listMutex;
};
