#pragma once
// The node factory's table: which class makes an element of each "type".
// NodeBase::factory (defined in NodeFactory.cpp) makes the elements from it.
//
// A node kind lives in its own directory under common/nodes/<kind>/ and joins
// the factory with two lines of its own:
//   in its .cpp:            CORVANE_NODE_KIND(NodeTick, "tick");
//   in its CMakeLists.txt:  corvane_node_kind(NodeTick)
// The CMake line enters the kind in a generated list that calls every kind's
// registration function, so linking the engine as a static library never
// drops a kind, and a kind that forgets its C++ line fails at link time.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace Json { class Value; }
class NodeBase;

class NodeFactory
{
public:
    using Maker = NodeBase* (*)(const Json::Value& object);

    // One "type" string of the topology file and the class that implements it.
    struct KnownType {
        const char* type;
        const char* className;
    };
    // Every type string of the topology format, built or not: "tab" first,
    // then the node kinds in name order. An instance of a subflow ("subflow:" anywhere in the
    // type) is not listed: the factory tests for it apart.
    static const KnownType KNOWN_TYPES[];
    static const size_t KNOWN_TYPE_COUNT;

    // The class listed for a type string, null when the format has no such type.
    static const char* listedClass(const std::string& type);

    // The maker registered for an exact type string, null when none.
    static Maker find(const std::string& type);
    // The type strings that have a maker, sorted.
    static std::vector<std::string> builtTypes();

    // Registration, called by the kinds' registration functions.
    static void add(const char* type, Maker maker);
    template <typename Kind>
    static void add(std::initializer_list<const char*> types)
    {
        for (const char* type : types)
            add(type, [](const Json::Value& object) -> NodeBase* { return new Kind(object); });
    }

private:
    static void registerAll();
};

// Defines the registration function of a node kind; the generated kind list
// calls it once before the first look-up.
#define CORVANE_NODE_KIND(Kind, ...)                                                                             \
    void corvaneRegisterNodeKind_##Kind();                                                                       \
    void corvaneRegisterNodeKind_##Kind() { NodeFactory::add<Kind>({__VA_ARGS__}); }
