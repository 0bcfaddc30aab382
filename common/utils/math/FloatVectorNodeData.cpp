#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "utils/math/FloatVector.h"

void vectorize(const NodeData* data, FloatVector* v)
{
    if (!data || !v)
        return;
    size_t i = 0;
    for (auto it = data->begin(); it != data->end() && i < v->size(); ++it, ++i) {
        const NodeDataValue& value = *it->second;
        if (value.isFloat() || value.isDouble())
            (*v)[i] = value.asFloat();
        else if (value.isInteger())
            (*v)[i] = float(value.asInteger());
        else
            (*v)[i] = 0.0f;
    }
}

void updateNodeData(NodeData* data, const FloatVector* v)
{
    if (!data || !v)
        return;
    size_t i = 0;
    for (auto it = data->begin(); it != data->end() && i < v->size(); ++it, ++i) {
        NodeDataValue& value = *it->second;
        if (value.isDouble())
            value.setDouble((*v)[i]);
        else if (value.isFloat() || value.isInteger())
            value = (*v)[i];
    }
}
