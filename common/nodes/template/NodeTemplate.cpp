#include "nodes/template/NodeTemplate.h"

#include "Configuration.h"
#include "nodes/NodeFactory.h"
#include "nodes/template/ThreadTemplate.h"

CORVANE_NODE_KIND(NodeTemplate, "template");

NodeTemplate::NodeTemplate(const Json::Value& object) : ThreadedNode(object)
{
    // Shows how a kind reads its own section of the configuration file.
    Configuration::getConfOf("Template");
}

NodeTemplate::~NodeTemplate()
{
    if (m_pThreadTemplate) {
        // Ends a thread that never ran too (deployment failed before start).
        m_pThreadTemplate->stop();
        m_pThreadTemplate->join();
        delete m_pThreadTemplate;
    }
}

bool NodeTemplate::connect()
{
    if (!disabled() && getState() != ERROR)
        m_pThreadTemplate = new ThreadTemplate(this, "Template-" + getName());
    return Node::connect();
}

void NodeTemplate::onStart()
{
    Node::onStart();
    if (m_pThreadTemplate)
        m_pThreadTemplate->start();
}

void NodeTemplate::onStop()
{
    Node::onStop();
    if (m_pThreadTemplate) {
        m_pThreadTemplate->stop();
        m_pThreadTemplate->join();
    }
}
