/*
 * Copies numbers between a message and a float vector, matching them either by position or by a
 * list of names. Both ways share one conversion for reading and one for writing, so they treat
 * value types alike. A null message or vector makes the copying functions return without any
 * change.
 */
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "utils/math/FloatVector.h"

namespace {

float asElement(const NodeDataValue& value)
{
    if (value.isFloat() || value.isDouble())
        return value.asFloat();
    if (value.isInteger())
        return float(value.asInteger());
    return 0.0f;
}

void assignElement(NodeDataValue& value, float f)
{
    // Doubles go through their own setter; values that are not numeric are left as they are.
    if (value.isDouble())
        value.setDouble(f);
    else if (value.isFloat() || value.isInteger())
        value = f;
}

} // namespace

void vectorize(const NodeData* data, FloatVector* v)
{
    if (!data || !v)
        return;
    size_t i = 0;
    // With one value and a vector of three, elements 1 and 2 keep what they held.
    for (auto it = data->begin(); it != data->end() && i < v->size(); ++it, ++i)
        (*v)[i] = asElement(*it->second);
}

void updateNodeData(NodeData* data, const FloatVector* v)
{
    if (!data || !v)
        return;
    size_t i = 0;
    for (auto it = data->begin(); it != data->end() && i < v->size(); ++it, ++i)
        assignElement(*it->second, (*v)[i]);
}

std::vector<std::string> valueNames(const NodeData* data)
{
    std::vector<std::string> names;
    if (!data)
        return names;
    names.reserve(data->size());
    for (const auto& kv : *data)
        names.push_back(kv.first);
    return names;
}

void vectorize(const NodeData* data, const std::vector<std::string>& names, FloatVector* v, float absent)
{
    if (!data || !v)
        return;
    // Sets the length too, so v needs no sizing beforehand.
    v->assign(names.size(), absent);
    for (size_t i = 0; i < names.size(); ++i)
        if (data->has(names[i]))
            (*v)[i] = asElement(data->get(names[i]));
}

void updateNodeData(NodeData* data, const std::vector<std::string>& names, const FloatVector* v)
{
    if (!data || !v)
        return;
    for (size_t i = 0; i < names.size() && i < v->size(); ++i)
        if (data->has(names[i]))
            assignElement((*data)[names[i]], (*v)[i]);
}
