#pragma once
// Which group a name's registry entry designates. Groups of one name share
// its identifier, and the first one registered holds the name's entry: the
// group that the data routes list and whose alarms browsers see. A comment,
// link end or disabled node made before the node it describes would hold it.

#include <vector>

class NodeData;

namespace GroupNames
{
// Hands each name's entry that none of `holders` has (the outputs of the
// nodes that run and hold values, in creation order) to the first of them
// bearing the name. Deployment calls it once the graph is made.
void holdNames(const std::vector<NodeData*>& holders);
} // namespace GroupNames
