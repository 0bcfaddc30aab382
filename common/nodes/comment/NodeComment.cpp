/*
 * Ties the header-only note class to the topology kind "comment".
 */
#include "nodes/comment/NodeComment.h"

#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeComment, "comment");
