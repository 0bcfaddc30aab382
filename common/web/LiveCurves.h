#pragma once
// Registry of the nodes that hold curves a browser draws live (polars,
// upwash tables, calibration curves), and of which of them changed since the
// web server last published. The lists hold pointers only; the nodes belong
// to the deployer and take themselves out when they are destroyed.

#include <cstdint>
#include <json/value.h>
#include <pthread.h>

class NodeBase;

class LiveCurves
{
public:
    static constexpr uint16_t MAX_NODES = 2048;

    static void create();
    static void destroy();
    static LiveCurves* instance() { return m_pInstance; }

    // Appends the node to the registry (no duplicate check; a full registry
    // logs and refuses).
    static void declareLiveCurves(NodeBase* pNode);
    // Takes the node out of both lists (a node that is being destroyed);
    // waits for a document of it being written.
    static void removeNode(NodeBase* pNode);
    // Marks the node as changed; a node already marked stays one entry.
    static void notifyChanged(NodeBase* pNode);
    // The most recently marked node, removed from the changed list; null when none.
    static NodeBase* getAndResetChanged();
    static bool isNodeRegistered(NodeBase* pNode);
    // [curvesToJson of the node] when registered, else [].
    static Json::Value getCurvesJson(NodeBase* pNode);
    // curvesToJson of every registered node, in order of declaration.
    static Json::Value getCurvesJson();

    virtual ~LiveCurves();

private:
    LiveCurves();

    static LiveCurves* m_pInstance;
    static pthread_mutex_t m_NodeListMutex;
    static NodeBase* m_NodeList[MAX_NODES];
    static uint16_t m_nbNode;
    static pthread_mutex_t m_NodeChangedListMutex;
    static NodeBase* m_NodeChangedList[MAX_NODES];
    static uint16_t m_nbNodeChanged;
};
