#pragma once
// Tree nodes of a compiled formula. Every node evaluates to a double; text
// and vector nodes also give their text or elements. Plain variables are
// pointers to the caller's storage, so an evaluation copies no input.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ExprEngine.h"

namespace mathexpr {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Flow : uint8_t { Normal, Break, Continue, Return, Abort };

struct Ctx {
    Flow flow = Flow::Normal;
    double breakValue = kNaN;
    uint64_t iterations = 0;
    uint64_t work = 0;
    const char* abortReason = nullptr;

    size_t textBytes = 0; // made by text operations in this evaluation

    void abort(const char* reason)
    {
        flow = Flow::Abort;
        if (abortReason == nullptr) {
            abortReason = reason;
        }
    }
    // Counts `n` bytes of new text; false (and the evaluation stops) past the
    // budget of one text per evaluation many times over.
    bool spend(size_t n)
    {
        textBytes += n;
        if (n > kMaxStringLength || textBytes > kMaxTextBytesPerEvaluation) {
            abort("text longer than the limit");
            return false;
        }
        return flow != Flow::Abort;
    }
    // Counts one iteration of a loop of `weight` tokens; false once the
    // evaluation has used up the iterations or the work.
    bool tick(uint32_t weight)
    {
        if (flow == Flow::Abort) {
            return false;
        }
        work += weight;
        if (++iterations > kMaxLoopIterations) {
            abort("loop iteration limit reached (1000000 per evaluation)");
            return false;
        }
        if (work > kMaxLoopWork) {
            abort("loop work limit reached (iterations times loop tokens beyond 50000000 per evaluation)");
            return false;
        }
        return true;
    }
};

enum class VType : uint8_t { Scalar, String, Vector };

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
    VType type = VType::Scalar;
    int depth = 1; // levels of the formula as written (a chain of n operators counts n)
    virtual ~Node() = default;
    virtual double eval(Ctx& c) = 0;
    virtual bool isConstant() const { return false; }
};

inline bool truth(double v) { return v != 0.0; }

// ---------------------------------------------------------------- scalars

struct ConstNode : Node {
    double v;
    explicit ConstNode(double value) : v(value) {}
    double eval(Ctx&) override { return v; }
    bool isConstant() const override { return true; }
};

// A constant of a symbol table: folded like a number, refused as a target.
struct NamedConstNode : ConstNode {
    std::string name;
    NamedConstNode(double value, std::string n) : ConstNode(value), name(std::move(n)) {}
};

struct VarNode : Node {
    double* p;
    explicit VarNode(double* ptr) : p(ptr) {}
    double eval(Ctx&) override { return *p; }
};

// Operand access used by the specialised operator nodes.
struct NodeArg {
    Node* n;
    double get(Ctx& c) const { return n->eval(c); }
};
struct VarArg {
    const double* p;
    double get(Ctx&) const { return *p; }
};
struct ConstArg {
    double v;
    double get(Ctx&) const { return v; }
};

template <class Op, class A>
struct UnaryNode : Node {
    A a;
    NodePtr owned;
    UnaryNode(A arg, NodePtr own) : a(arg), owned(std::move(own)) {}
    double eval(Ctx& c) override { return Op::apply(a.get(c)); }
};

template <class Op, class A, class B>
struct BinaryNode : Node {
    A a;
    B b;
    NodePtr ownedA, ownedB;
    BinaryNode(A x, B y, NodePtr ox, NodePtr oy) : a(x), b(y), ownedA(std::move(ox)), ownedB(std::move(oy)) {}
    double eval(Ctx& c) override
    {
        double x = a.get(c);
        return Op::apply(x, b.get(c));
    }
};

struct Function1Node : Node {
    Function1 f;
    NodePtr a;
    Function1Node(Function1 fn, NodePtr arg) : f(fn), a(std::move(arg)) {}
    double eval(Ctx& c) override { return f(a->eval(c)); }
};

using Function2 = double (*)(double, double);
struct Function2Node : Node {
    Function2 f;
    NodePtr a, b;
    Function2Node(Function2 fn, NodePtr x, NodePtr y) : f(fn), a(std::move(x)), b(std::move(y)) {}
    double eval(Ctx& c) override
    {
        double x = a->eval(c);
        return f(x, b->eval(c));
    }
};

using Function3 = double (*)(double, double, double);
struct Function3Node : Node {
    Function3 f;
    NodePtr a, b, d;
    Function3Node(Function3 fn, NodePtr x, NodePtr y, NodePtr z)
        : f(fn), a(std::move(x)), b(std::move(y)), d(std::move(z))
    {
    }
    double eval(Ctx& c) override
    {
        double x = a->eval(c);
        double y = b->eval(c);
        return f(x, y, d->eval(c));
    }
};

// Operators of one precedence level in a row ("x + y - z + ..."), evaluated
// in a loop so a long chain costs no stack.
enum class ChainOp : uint8_t {
    Add, Sub, Mul, Div, Mod, Lt, Le, Gt, Ge, Eq, Ne, And, Nand, ScAnd, Or, Nor, ScOr, Xor, Xnor
};

double applyChainOp(ChainOp op, double x, double y);

struct ChainNode : Node {
    NodePtr first;
    std::vector<std::pair<ChainOp, NodePtr>> rest;
    double eval(Ctx& c) override
    {
        double acc = first->eval(c);
        for (auto& [op, n] : rest) {
            if (op == ChainOp::ScAnd) {
                acc = truth(acc) && truth(n->eval(c)) ? 1.0 : 0.0;
            } else if (op == ChainOp::ScOr) {
                acc = truth(acc) || truth(n->eval(c)) ? 1.0 : 0.0;
            } else {
                acc = applyChainOp(op, acc, n->eval(c));
            }
        }
        return acc;
    }
};

enum class VarArgKind : uint8_t { Sum, Avg, Min, Max, Mul, MAnd, MOr };

struct VarArgNode : Node {
    VarArgKind kind;
    std::vector<NodePtr> args;
    double eval(Ctx& c) override;
};

struct IfNode : Node {
    NodePtr cond, yes, no; // `no` may be null: NaN
    double eval(Ctx& c) override
    {
        if (truth(cond->eval(c))) {
            return yes->eval(c);
        }
        return no ? no->eval(c) : kNaN;
    }
};

struct SwitchNode : Node {
    std::vector<std::pair<NodePtr, NodePtr>> cases;
    NodePtr otherwise; // may be null: NaN
    double eval(Ctx& c) override
    {
        for (auto& [cond, value] : cases) {
            if (truth(cond->eval(c))) {
                return value->eval(c);
            }
        }
        return otherwise ? otherwise->eval(c) : kNaN;
    }
};

// Statements in order; stops early when a statement breaks, continues,
// returns or aborts. Its value is the last statement's.
struct BlockNode : Node {
    std::vector<NodePtr> statements;
    double eval(Ctx& c) override
    {
        double v = kNaN;
        for (auto& s : statements) {
            v = s->eval(c);
            if (c.flow != Flow::Normal) {
                break;
            }
        }
        return v;
    }
};

// After a loop body: true when the loop goes on; `result` takes a break's value.
inline bool afterBody(Ctx& c, double& result)
{
    switch (c.flow) {
    case Flow::Normal:
        return true;
    case Flow::Continue:
        c.flow = Flow::Normal;
        return true;
    case Flow::Break:
        c.flow = Flow::Normal;
        result = c.breakValue;
        return false;
    default:
        return false;
    }
}

struct WhileNode : Node {
    uint32_t weight = 1; // tokens of the loop
    NodePtr cond, body;
    double eval(Ctx& c) override
    {
        double result = kNaN;
        while (truth(cond->eval(c)) && c.tick(weight)) {
            result = body->eval(c);
            if (!afterBody(c, result)) {
                break;
            }
        }
        return result;
    }
};

struct ForNode : Node {
    uint32_t weight = 1; // tokens of the loop
    NodePtr init, cond, step, body; // any but body may be null
    double eval(Ctx& c) override
    {
        double result = kNaN;
        if (init) {
            init->eval(c);
        }
        while ((!cond || truth(cond->eval(c))) && c.tick(weight)) {
            result = body->eval(c);
            if (!afterBody(c, result)) {
                break;
            }
            if (step) {
                step->eval(c);
            }
        }
        return result;
    }
};

struct RepeatNode : Node {
    uint32_t weight = 1; // tokens of the loop
    NodePtr body, until;
    double eval(Ctx& c) override
    {
        double result = kNaN;
        while (c.tick(weight)) {
            result = body->eval(c);
            if (!afterBody(c, result)) {
                break;
            }
            if (truth(until->eval(c))) {
                break;
            }
        }
        return result;
    }
};

struct BreakNode : Node {
    NodePtr value; // may be null
    double eval(Ctx& c) override
    {
        double v = value ? value->eval(c) : kNaN;
        if (c.flow == Flow::Normal) {
            c.flow = Flow::Break;
            c.breakValue = v;
        }
        return v;
    }
};

struct ContinueNode : Node {
    double eval(Ctx& c) override
    {
        if (c.flow == Flow::Normal) {
            c.flow = Flow::Continue;
        }
        return kNaN;
    }
};

struct ReturnNode : Node {
    std::vector<NodePtr> values;
    double eval(Ctx& c) override
    {
        for (auto& v : values) {
            v->eval(c);
        }
        if (c.flow == Flow::Normal) {
            c.flow = Flow::Return;
        }
        return kNaN;
    }
};

enum class AssignOp : uint8_t { Set, Add, Sub, Mul, Div, Mod };

inline double applyAssign(AssignOp op, double target, double v)
{
    switch (op) {
    case AssignOp::Set: return v;
    case AssignOp::Add: return target + v;
    case AssignOp::Sub: return target - v;
    case AssignOp::Mul: return target * v;
    case AssignOp::Div: return target / v;
    case AssignOp::Mod: return std::fmod(target, v);
    }
    return v;
}

struct AssignVarNode : Node {
    double* p;
    AssignOp op;
    NodePtr rhs;
    double eval(Ctx& c) override
    {
        double v = rhs->eval(c);
        *p = applyAssign(op, *p, v);
        return *p;
    }
};

struct SwapNode : Node {
    double* a;
    double* b;
    double eval(Ctx&) override
    {
        std::swap(*a, *b);
        return *b;
    }
};

// Local "var x := ..." : sets the storage each time the statement runs.
struct DefineScalarNode : Node {
    double* p;
    NodePtr init; // may be null: 0
    double eval(Ctx& c) override
    {
        *p = init ? init->eval(c) : 0.0;
        return *p;
    }
};

// ---------------------------------------------------------------- texts

struct StringNode : Node {
    StringNode() { type = VType::String; }
    double eval(Ctx& c) override
    {
        text(c);
        return kNaN;
    }
    virtual std::string text(Ctx& c) = 0;
};

struct StringLiteralNode : StringNode {
    std::string s;
    explicit StringLiteralNode(std::string v) : s(std::move(v)) {}
    std::string text(Ctx&) override { return s; }
};

struct StringVarNode : StringNode {
    std::string* p;
    explicit StringVarNode(std::string* ptr) : p(ptr) {}
    std::string text(Ctx&) override { return *p; }
};

struct ConcatNode : StringNode {
    std::unique_ptr<StringNode> a, b;
    std::string text(Ctx& c) override
    {
        std::string x = a->text(c);
        std::string y = b->text(c);
        if (!c.spend(x.size() + y.size())) {
            return std::string();
        }
        return x + y;
    }
};

// s[r0:r1], both ends included; an end outside the text gives an empty text.
struct RangeNode : StringNode {
    std::unique_ptr<StringNode> s;
    NodePtr from, to; // null: start, end
    std::string text(Ctx& c) override;
};

struct StringAssignNode : StringNode {
    std::string* p;
    bool append = false;
    std::unique_ptr<StringNode> rhs;
    std::string text(Ctx& c) override
    {
        std::string v = rhs->text(c);
        if (!c.spend(append ? p->size() + v.size() : v.size())) {
            return *p;
        }
        if (append) {
            p->append(v);
        } else {
            *p = std::move(v);
        }
        return *p;
    }
};

struct DefineStringNode : StringNode {
    std::string* p;
    std::unique_ptr<StringNode> init; // may be null: empty
    std::string text(Ctx& c) override
    {
        if (init) {
            *p = init->text(c);
        } else {
            p->clear();
        }
        return *p;
    }
};

enum class TextOp : uint8_t { Lt, Le, Gt, Ge, Eq, Ne, In, Like, ILike };

bool wildcardMatch(const std::string& pattern, const std::string& text, bool ignoreCase);

struct TextCompareNode : Node {
    TextOp op;
    std::unique_ptr<StringNode> a, b;
    double eval(Ctx& c) override;
};

struct TextSizeNode : Node {
    std::unique_ptr<StringNode> s;
    double eval(Ctx& c) override { return static_cast<double>(s->text(c).size()); }
};

// ---------------------------------------------------------------- vectors

struct VecRef {
    double* p;
    size_t n;
};

struct VectorNode : Node {
    size_t capacity = 0; // elements at compile time
    VectorNode() { type = VType::Vector; }
    double eval(Ctx& c) override
    {
        VecRef r = ref(c);
        return r.n > 0 ? r.p[0] : kNaN;
    }
    virtual VecRef ref(Ctx& c) = 0;
};

struct VectorVarNode : VectorNode {
    std::vector<double>* v;
    explicit VectorVarNode(std::vector<double>* vec) : v(vec) { capacity = vec->size(); }
    VecRef ref(Ctx&) override { return {v->data(), v->size()}; }
};

enum class ArithOp : uint8_t { Add, Sub, Mul, Div, Mod, Pow };

double applyArith(ArithOp op, double x, double y);

// Element-wise arithmetic; a scalar side applies to every element, two
// vectors of different sizes give the shorter size.
struct VectorArithNode : VectorNode {
    ArithOp op;
    NodePtr a, b; // at least one is a VectorNode
    std::vector<double> buffer;
    VecRef ref(Ctx& c) override;
};

struct VectorAssignNode : VectorNode {
    std::vector<double>* target;
    AssignOp op;
    NodePtr rhs; // scalar or vector
    VecRef ref(Ctx& c) override;
};

struct DefineVectorNode : VectorNode {
    std::vector<double>* target;
    std::vector<NodePtr> init; // the rest are zeros
    VecRef ref(Ctx& c) override
    {
        size_t i = 0;
        for (; i < init.size(); ++i) {
            (*target)[i] = init[i]->eval(c);
        }
        std::fill(target->begin() + static_cast<std::ptrdiff_t>(i), target->end(), 0.0);
        return {target->data(), target->size()};
    }
};

enum class ReduceKind : uint8_t { Sum, Avg, Min, Max, Mul };

struct VectorReduceNode : Node {
    ReduceKind kind;
    std::unique_ptr<VectorNode> v;
    double eval(Ctx& c) override;
};

struct VectorSizeNode : Node {
    std::unique_ptr<VectorNode> v;
    double eval(Ctx& c) override { return static_cast<double>(v->ref(c).n); }
};

// v[i]: a computed index outside the vector reads NaN and writes nothing.
inline bool elementIndex(double i, size_t n, size_t& out)
{
    if (!(i >= 0.0) || !(i < static_cast<double>(n))) {
        return false;
    }
    out = static_cast<size_t>(i);
    return true;
}

struct ElementNode : Node {
    std::vector<double>* v;
    NodePtr index;
    double eval(Ctx& c) override
    {
        size_t i;
        return elementIndex(index->eval(c), v->size(), i) ? (*v)[i] : kNaN;
    }
};

struct ElementAssignNode : Node {
    std::vector<double>* v;
    NodePtr index;
    AssignOp op;
    NodePtr rhs;
    double eval(Ctx& c) override
    {
        double at = index->eval(c);
        double value = rhs->eval(c);
        size_t i;
        if (!elementIndex(at, v->size(), i)) {
            return kNaN;
        }
        (*v)[i] = applyAssign(op, (*v)[i], value);
        return (*v)[i];
    }
};

// ---------------------------------------------------------------- program

class Program
{
public:
    NodePtr root;
    // Storage of the formula's own "var" definitions, at fixed addresses.
    std::deque<double> localScalars;
    std::deque<std::string> localStrings;
    std::deque<std::vector<double>> localVectors;
    std::vector<std::shared_ptr<TableData>> tables;
    std::string source; // the formula's beginning, for log lines
};

} // namespace mathexpr
