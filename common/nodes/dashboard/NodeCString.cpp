/*
 * Offers a text on the dashboard, either typed freely or picked from a list, and sends it on
 * output 0. A list is declared as an integer scalar holding the selected position, and m_pdv
 * translates between positions and labels. Inputs can extend, shrink or restore the list; each
 * change is made in m_pdv first and then passed on with updatePredefValues(), so that both agree.
 */
#include "nodes/dashboard/NodeCString.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"

#include <cstring>

CORVANE_NODE_KIND(NodeCString, "string");

namespace {
// Upper bound declared for the position, which therefore runs from 0 to 49.
constexpr int32_t LIST_MAX_POSITION = 49;
}

NodeCString::NodeCString(const Json::Value& object) : NodeCDashboard(object)
{
    m_typeList = setting(object, "boxtype") == "list";
    if (m_typeList) {
        const Json::Value& values = TopologyFile::at(object, "values");
        // Each label is numbered with the current count, so the first gets 0 and the next 1.
        for (Json::ArrayIndex k = 0; values.isArray() && k < values.size() && k < PredefValues::MAX_PREDEF_VALUES; ++k)
            m_pdv.add(TopologyFile::member(values[k], "value"), int32_t(m_pdv.nbPv));
        // Set outright, which also covers an empty list, where add() never ran.
        m_pdv.type = DataValue::Integer;
        m_initialPdv = m_pdv;
        m_initial = m_pdv.nbPv > 0 ? m_pdv.pv[0].label : "";
    } else {
        m_initial = setting(object, "initval");
    }
    m_lastSentVal = m_initial;
    m_nodeData[0][m_outdataname] = m_initial;
}

NodeCString::~NodeCString()
{
    delete m_stringUcData;
    delete m_scalarUcData;
}

bool NodeCString::declareValue()
{
    // One of the two pointers is set, by m_typeList; the other stays null, and code must test
    // m_typeList before using either.
    if (m_typeList) {
        m_scalarUcData = declareScalarUcDataValue(m_ucdataname, m_save, 0, 0, LIST_MAX_POSITION, 1, m_pdv);
        return m_scalarUcData != nullptr;
    }
    m_stringUcData = declareStringUcDataValue(m_ucdataname, m_initial, m_save);
    return m_stringUcData != nullptr;
}

int NodeCString::findLabel(const std::string& label) const
{
    for (int k = 0; k < m_pdv.nbPv; ++k)
        if (label == m_pdv.pv[k].label)
            return k;
    return -1;
}

std::string NodeCString::currentText() const
{
    if (!m_typeList)
        return m_stringUcData->asString();
    // A position that no entry carries gives an empty text.
    int32_t selected = m_scalarUcData->asInteger();
    for (int k = 0; k < m_pdv.nbPv; ++k)
        if (m_pdv.pv[k].v.i == selected)
            return m_pdv.pv[k].label;
    return std::string();
}

void NodeCString::handleInput(const NodeData* message, uint8_t input)
{
    switch (input) {
    case 0: {
        const NodeDataValue& v = firstValue(message);
        if (!v.isString()) {
            setState(ERROR, "Only strings are allowed as String input", false);
            return;
        }
        if (!m_typeList) {
            m_stringUcData->setVal(v.asString());
            return;
        }
        int k = findLabel(v.asString());
        if (k < 0)
            setState(WARNING, "Unknown selection received on String input", false);
        else
            m_scalarUcData->setVal(int(m_pdv.pv[k].v.i));
        return;
    }
    case 1:
        if (!resetEdge(message))
            return;
        if (m_typeList) {
            // The list is restored before position 0 is selected, so that 0 means the first
            // configured label again. Options added or removed since are dropped.
            m_pdv = m_initialPdv;
            m_scalarUcData->updatePredefValues(m_pdv);
            m_scalarUcData->setVal(0);
        } else {
            m_stringUcData->setVal(m_initial);
        }
        return;
    case 2:
        if (m_typeList)
            addOptions(message);
        return;
    case 3:
        if (m_typeList)
            removeOptions(message);
        return;
    default:
        return;
    }
}

void NodeCString::addOptions(const NodeData* message)
{
    // add() stands left of the || so that it still runs after an earlier success.
    bool appended = false;
    for (const auto& entry : *message) {
        if (!entry.second->isString())
            continue;
        std::string label = entry.second->asString();
        // Labels added earlier from this same message are found too, so a repeated one gets the
        // warning.
        if (findLabel(label) >= 0)
            setState(WARNING, "Already existing selection received on Add List Option input", false);
        else if (m_pdv.nbPv >= PredefValues::MAX_PREDEF_VALUES)
            setState(WARNING, "Maximum list size reached", false);
        else
            appended = m_pdv.add(label, int32_t(m_pdv.nbPv)) || appended;
    }
    if (appended)
        m_scalarUcData->updatePredefValues(m_pdv);
}

void NodeCString::removeOptions(const NodeData* message)
{
    bool removed = false;
    for (const auto& entry : *message) {
        if (!entry.second->isString())
            continue;
        std::string label = entry.second->asString();
        PredefValues kept;
        // Rebuilds the list without the label and renumbers the rest: A0 B1 C2 without A becomes
        // B0 C1. addOptions() relies on this, as it numbers a new label with the count, here 2,
        // which C would otherwise still hold.
        for (int k = 0; k < m_pdv.nbPv; ++k)
            if (label != m_pdv.pv[k].label)
                kept.add(m_pdv.pv[k].label, int32_t(kept.nbPv));
        kept.type = DataValue::Integer;
        // An equal count means that nothing matched, so the rebuilt copy is discarded.
        if (kept.nbPv == m_pdv.nbPv) {
            setState(WARNING, "Unknown selection received on Remove List Option input", false);
            continue;
        }
        m_pdv = kept;
        removed = true;
    }
    if (removed)
        m_scalarUcData->updatePredefValues(m_pdv);
}

bool NodeCString::differsFromLastSent()
{
    // Compares texts, not positions: a label that only changed its number is not sent again.
    return currentText() != m_lastSentVal;
}

void NodeCString::storeOutput()
{
    m_lastSentVal = currentText();
    m_nodeData[0][m_outdataname] = m_lastSentVal;
}
