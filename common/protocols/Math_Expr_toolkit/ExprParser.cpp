// Recursive-descent parser: tokens to a tree of ExprNodes, folding the parts
// that depend on no variable. Nesting (brackets, blocks, unary and "^"
// chains) and the depth of the formula are bounded, so neither the parser nor
// an evaluation can exhaust the stack.
//
// The language, loosest binding first:
//   statements      s1; s2; ... (the ";" may be left out after a "}"); the value is the last one's
//   var             var x [:= e] | var s := 'text' | var v[n] [:= {e, ...}]  (scoped to the block)
//   assignment      := += -= *= /= %=  (right to left), and c ? a : b
//   logic           or nor |   xor xnor   and nand &   ("&" and "|" skip their right side)
//   text tests      in like ilike
//   comparison      = == != <> < <= > >=
//   sum, product    + -   * / %  (runs of one level in a row are one ChainNode)
//   sign, power     -x +x   x^y (right to left, tighter than the sign: -2^4 = -16)
//   primary         numbers, 'texts', true, false, (e), {block}, ~{block}, ~(e, ...),
//                   names (case-insensitive), s[], s[a:b], v[], v[i], f(args),
//                   if (c) a [else b] | if (c, a, b), switch { case c : e; ... default : e; },
//                   while (c) e, for (init; c; step) e, repeat ... until (c),
//                   break, break[e], continue, return [e, ...]
// Products are implicit between a number or ")" and a name, number or "(": 2x, 3(x+1), (a)(b).

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "ExprFunctions.h"
#include "ExprLexer.h"
#include "ExprNodes.h"

namespace mathexpr {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char above 127 can be. Symbol tables, local scopes and keyword tests all compare names in
// this form, so "Rate" and "rate" are one name.
std::string toLower(const std::string& text)
{
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A name starts with a letter and goes on with letters, digits, "_" or ".", but may not end in a
// dot: "a.b" and "x_1" pass, while "a.", "_x", "1x" and the empty name fail. The reserved test
// uses the lower-case form, so "IF" is refused just as "if" is.
bool isValidSymbolName(const std::string& name)
{
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])) || name.back() == '.') {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') {
            return false;
        }
    }
    return !isReservedName(toLower(name));
}

// Returns false both for an invalid name and for one already present. emplace leaves an existing
// entry untouched, so after adding "x" an attempt to add "X" fails and the first symbol stays in
// force.
bool TableData::add(const std::string& name, const Symbol& symbol)
{
    if (!isValidSymbolName(name)) {
        return false;
    }
    return symbols.emplace(toLower(name), symbol).second;
}

// Does no case folding itself, so the caller must pass a name already in lower case. The returned
// pointer leads into the table and is null when the name is absent.
const Symbol* TableData::find(const std::string& lowerName) const
{
    auto it = symbols.find(lowerName);
    return it == symbols.end() ? nullptr : &it->second;
}

namespace {

// Carries no data: fail() records the diagnostic before throwing, and compile() turns the
// exception into a null program. Parsing therefore ends at its first error.
struct ParseFail {};

// Bytes of stack left below the caller on this thread. The parser needs far
// more stack per bracket than an evaluation, and formulas may be compiled on
// threads with small stacks (512 KiB).
size_t stackLeft()
{
    // The lower end of the stack is looked up once per thread and then reused, since this function
    // runs on each nesting step. It stays 0 when the lookup fails, and the next call tries again.
    thread_local uintptr_t low = 0;
    if (low == 0) {
        pthread_attr_t attr;
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        low = reinterpret_cast<uintptr_t>(addr);
        if (low == 0) {
            return SIZE_MAX; // unknown: rely on the nesting limit alone
        }
    }
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The stack grows downwards, so the distance from the current frame to the lowest address is
    // what is left. An address at or below the end gives 0 instead of wrapping round to a huge
    // unsigned number.
    return here > low ? here - low : 0;
}

// Kept free below the deepest parser frame: an evaluation's frames and the
// caller's own work after the compile.
constexpr size_t kStackReserve = 128 * 1024;

struct OpAdd { static double apply(double a, double b) { return a + b; } };
struct OpSub { static double apply(double a, double b) { return a - b; } };
struct OpMul { static double apply(double a, double b) { return a * b; } };
struct OpDiv { static double apply(double a, double b) { return a / b; } };
struct OpPow { static double apply(double a, double b) { return std::pow(a, b); } };
struct OpNeg { static double apply(double a) { return -a; } };
struct OpSquare { static double apply(double a) { return a * a; } };
struct OpAbs { static double apply(double a) { return std::fabs(a); } };
struct OpSqrt { static double apply(double a) { return std::sqrt(a); } };

// One row serves both numbers and texts. Where an operator has no meaning for one side, that
// column holds a filler Eq: "or" never reaches its textOp, and "like" never reaches its op,
// because buildBinary picks the column only after checking the operand types.
struct BinaryOperator {
    const char* text; // punctuation or lower-case word
    int level;        // higher binds tighter
    ChainOp op;
    TextOp textOp;
    bool textOnly;    // in, like, ilike
};

// From the loosest to the tightest level.
const BinaryOperator kBinaryOperators[] = {
    {"or", 1, ChainOp::Or, TextOp::Eq, false},    {"nor", 1, ChainOp::Nor, TextOp::Eq, false},
    {"|", 1, ChainOp::ScOr, TextOp::Eq, false},   {"xor", 2, ChainOp::Xor, TextOp::Eq, false},
    {"xnor", 2, ChainOp::Xnor, TextOp::Eq, false}, {"and", 3, ChainOp::And, TextOp::Eq, false},
    {"nand", 3, ChainOp::Nand, TextOp::Eq, false}, {"&", 3, ChainOp::ScAnd, TextOp::Eq, false},
    {"in", 4, ChainOp::Eq, TextOp::In, true},     {"like", 4, ChainOp::Eq, TextOp::Like, true},
    {"ilike", 4, ChainOp::Eq, TextOp::ILike, true}, {"<", 5, ChainOp::Lt, TextOp::Lt, false},
    {"<=", 5, ChainOp::Le, TextOp::Le, false},    {">", 5, ChainOp::Gt, TextOp::Gt, false},
    {">=", 5, ChainOp::Ge, TextOp::Ge, false},    {"=", 5, ChainOp::Eq, TextOp::Eq, false},
    {"==", 5, ChainOp::Eq, TextOp::Eq, false},    {"!=", 5, ChainOp::Ne, TextOp::Ne, false},
    {"<>", 5, ChainOp::Ne, TextOp::Ne, false},    {"+", 6, ChainOp::Add, TextOp::Eq, false},
    {"-", 6, ChainOp::Sub, TextOp::Eq, false},    {"*", 7, ChainOp::Mul, TextOp::Eq, false},
    {"/", 7, ChainOp::Div, TextOp::Eq, false},    {"%", 7, ChainOp::Mod, TextOp::Eq, false},
};

const struct {
    const char* text;
    AssignOp op;
} kAssignOperators[] = {
    {":=", AssignOp::Set}, {"+=", AssignOp::Add}, {"-=", AssignOp::Sub},
    {"*=", AssignOp::Mul}, {"/=", AssignOp::Div}, {"%=", AssignOp::Mod},
};

// Two or more operators of a level in a row become one ChainNode, so a
// bracket adds at most one evaluation frame per level: a formula within the
// nesting and depth limits evaluates on a 512 KiB thread stack.
constexpr size_t kChainFrom = 1;

// These are the operators that buildBinary lets through to vectorArith. Comparisons and logic are
// absent, so a vector operand in "v < 1" ends in a diagnostic.
bool isArithmetic(ChainOp op)
{
    return op == ChainOp::Add || op == ChainOp::Sub || op == ChainOp::Mul || op == ChainOp::Div || op == ChainOp::Mod;
}

// Callers must have checked isArithmetic first. Then the default branch is reached by Add alone;
// any other operator would silently turn into an addition.
ArithOp arithOf(ChainOp op)
{
    switch (op) {
    case ChainOp::Sub: return ArithOp::Sub;
    case ChainOp::Mul: return ArithOp::Mul;
    case ChainOp::Div: return ArithOp::Div;
    case ChainOp::Mod: return ArithOp::Mod;
    default: return ArithOp::Add;
    }
}

const char* typeName(VType t) { return t == VType::String ? "a text" : t == VType::Vector ? "a vector" : "a number"; }

// Moves ownership without a run-time check, so the caller must already have tested the node's type
// tag: String for a StringNode, Vector for a VectorNode. A wrong tag would give undefined
// behaviour, not a null pointer.
template <class T>
std::unique_ptr<T> downcast(NodePtr n)
{
    return std::unique_ptr<T>(static_cast<T*>(n.release()));
}

class ParserImpl
{
public:
    // Only references are kept, so tokens, tables, program and error list must outlive the parser.
    // Variables declared in the formula are stored in the program, because the finished nodes
    // point at them long after the parser is gone.
    ParserImpl(const std::vector<Token>& tokens, const std::vector<std::shared_ptr<TableData>>& tables,
               Program& program, std::vector<Diagnostic>& errors)
        : m_tokens(tokens), m_tables(tables), m_program(program), m_errors(errors)
    {
    }

    NodePtr parseProgram()
    {
        if (cur().kind == Token::End) {
            fail(ErrorMode::Syntax, 30, 0, "Empty expression");
        }
        // The outermost scope must exist before the first statement, since parseVar looks at and
        // adds to m_scopes.back().
        m_scopes.emplace_back();
        auto block = parseStatements(nullptr);
        if (cur().kind != Token::End) {
            unexpected();
        }
        // A text made only of ";" has tokens but yields no statement, so it is caught here and not
        // by the test on the first token.
        if (block->statements.empty()) {
            fail(ErrorMode::Syntax, 30, 0, "Empty expression");
        }
        // A single statement becomes the root itself, which saves the block's evaluation frame in
        // the common case of a plain formula.
        if (block->statements.size() == 1) {
            return std::move(block->statements.front());
        }
        return block;
    }

private:
    struct Local {
        std::string name;
        Symbol symbol;
    };

    // Counts one level of recursion of the parser.
    struct Nest {
        ParserImpl& p;
        explicit Nest(ParserImpl& parser) : p(parser)
        {
            // The count is raised before it is tested, so exactly kMaxNesting levels are accepted.
            // The stack test is separate because a thread may have too little room even for a
            // permitted depth. If this throws, the destructor does not run and the count stays
            // raised, which has no effect as the whole parse is abandoned.
            if (++p.m_nesting > kMaxNesting || stackLeft() < kStackReserve) {
                p.tooDeep();
            }
        }
        ~Nest() { --p.m_nesting; }
    };

    // Tells the two causes apart by the counter alone: above the limit it was the nesting rule,
    // otherwise the thread's stack. Staying out of line keeps the temporaries of the messages out
    // of the frames of the recursive functions.
    [[noreturn, gnu::noinline]] void tooDeep()
    {
        if (m_nesting > kMaxNesting) {
            fail(ErrorMode::Parser, 50, cur().position,
                 "Current stack depth " + std::to_string(m_nesting) + " exceeds maximum allowed stack depth of " +
                     std::to_string(kMaxNesting));
        }
        fail(ErrorMode::Parser, 52, cur().position, "Stack of this thread exhausted at depth " + std::to_string(m_nesting));
    }

    // ------------------------------------------------------------ tokens

    const Token& cur() const { return m_tokens[m_pos]; }
    // Looking past the end gives the last token again, so a caller can test the next token without
    // checking the length first.
    const Token& peek(size_t k) const { return m_tokens[std::min(m_pos + k, m_tokens.size() - 1)]; }
    // Never moves beyond the last token. With an End token closing the list, cur() stays valid
    // however often a failing construct tries to go on.
    void advance()
    {
        if (m_pos + 1 < m_tokens.size()) {
            ++m_pos;
        }
    }
    static bool isPunct(const Token& t, const char* p) { return t.kind == Token::Punct && t.text == p; }
    static bool isWord(const Token& t, const char* w) { return t.kind == Token::Symbol && toLower(t.text) == w; }
    bool punct(const char* p) const { return isPunct(cur(), p); }
    bool word(const char* w) const { return isWord(cur(), w); }

    // The single way out on an error: the diagnostic is stored first, then the parse is unwound.
    // Being noreturn, it may stand as the last statement of a function that returns a node.
    [[noreturn]] void fail(ErrorMode mode, int code, size_t position, const std::string& text)
    {
        addError(m_errors, mode, code, position, text);
        throw ParseFail();
    }

    static std::string describe(const Token& t)
    {
        return t.kind == Token::End ? std::string("end of expression") : "'" + t.text + "'";
    }

    [[gnu::noinline]] [[noreturn]] void unexpected()
    {
        if (cur().kind == Token::End) {
            fail(ErrorMode::Syntax, 32, cur().position, "Premature end of expression");
        }
        fail(ErrorMode::Syntax, 32, cur().position, "Unexpected token: " + describe(cur()));
    }

    [[gnu::noinline]] void expect(const char* p)
    {
        if (!punct(p)) {
            fail(ErrorMode::Syntax, 33, cur().position,
                 std::string("Expected '") + p + "' but found " + describe(cur()));
        }
        advance();
    }

    // ------------------------------------------------------------ nodes

    // Sets the node's depth and refuses a formula deeper than the limit.
    template <class T>
    std::unique_ptr<T> sized(std::unique_ptr<T> n, int depth)
    {
        // The position reported is that of the token after the finished part, since the operands
        // have been consumed by now. If the check throws, the unique_ptr frees the node and its
        // children.
        checkDepth(depth, cur().position);
        n->depth = depth;
        return n;
    }

    // Bounds the memory of the formula's own vectors and vector results.
    void reserveElements(size_t n, size_t position)
    {
        // The sum runs over the whole formula and is never given back. In "var a[100]; a + 1" the
        // variable counts 100 and the buffer for the result another 100, so 200 are taken.
        m_vectorElements += n;
        if (m_vectorElements > kMaxVectorElements) {
            fail(ErrorMode::Syntax, 44, position,
                 "Vectors of the expression need more than " + std::to_string(kMaxVectorElements) + " elements");
        }
    }

    void checkDepth(int depth, size_t position)
    {
        if (depth > kMaxNodeDepth) {
            depthExceeded(depth, position);
        }
    }
    [[noreturn, gnu::noinline]] void depthExceeded(int depth, size_t position)
    {
        fail(ErrorMode::Parser, 51, position,
             "Expression depth " + std::to_string(depth) + " exceeds maximum allowed depth of " +
                 std::to_string(kMaxNodeDepth));
    }

    // Null entries count as depth 0, so optional parts such as a missing else or a missing loop
    // step can be passed without a test. Callers add 1 for the node they are building.
    static int deepest(std::initializer_list<const Node*> nodes)
    {
        int d = 0;
        for (const Node* n : nodes) {
            if (n != nullptr) {
                d = std::max(d, n->depth);
            }
        }
        return d;
    }

    NodePtr constant(double v) { return std::make_unique<ConstNode>(v); }

    // This overload takes a plain literal so that no std::string is built when the check succeeds.
    // Callers of the other overload have already put their text together.
    void requireScalar(const Node& n, size_t position, const char* where)
    {
        if (n.type != VType::Scalar) {
            scalarNeeded(n, position, where);
        }
    }
    void requireScalar(const Node& n, size_t position, const std::string& where)
    {
        if (n.type != VType::Scalar) {
            scalarNeeded(n, position, where);
        }
    }
    [[noreturn, gnu::noinline]] void scalarNeeded(const Node& n, size_t position, const std::string& where)
    {
        fail(ErrorMode::Syntax, 37, position, where + " takes a number, not " + typeName(n.type));
    }

    template <class Op, class A>
    NodePtr unary(A a, NodePtr owned, int depth)
    {
        return sized(std::make_unique<UnaryNode<Op, A>>(a, std::move(owned)), depth);
    }

    template <class Op>
    NodePtr unaryOf(NodePtr a)
    {
        // Read before the node is moved or dropped. A variable read in place still counts the
        // depth of the VarNode it replaces, so the recorded depth errs on the high side.
        int depth = a->depth + 1;
        if (a->isConstant()) {
            return constant(Op::apply(a->eval(m_foldCtx)));
        }
        // Only the address of the variable is kept; the VarNode itself is freed on return. That
        // works because the address belongs to a symbol table or to the program, not to the node.
        if (auto* v = dynamic_cast<VarNode*>(a.get())) {
            return unary<Op>(VarArg{v->p}, nullptr, depth);
        }
        // The raw pointer is taken first because the order in which arguments are evaluated is not
        // fixed: a.get() written beside std::move(a) in one call could already yield null.
        Node* raw = a.get();
        return unary<Op>(NodeArg{raw}, std::move(a), depth);
    }

    template <class Op, class A, class B>
    NodePtr binary(A a, B b, NodePtr oa, NodePtr ob, int depth)
    {
        return sized(std::make_unique<BinaryNode<Op, A, B>>(a, b, std::move(oa), std::move(ob)), depth);
    }

    // Variables and numbers are read in place, without a call per operand.
    template <class Op>
    NodePtr binaryOf(NodePtr a, NodePtr b)
    {
        int depth = deepest({a.get(), b.get()}) + 1;
        auto* va = dynamic_cast<VarNode*>(a.get());
        auto* vb = dynamic_cast<VarNode*>(b.get());
        bool ca = a->isConstant(), cb = b->isConstant();
        // Raw pointers are fetched before any move, since the calls below use them alongside
        // std::move of the same operand.
        Node* ra = a.get();
        Node* rb = b.get();
        // Must come before the mixed cases: with two constants the node is replaced by its value,
        // so "2 * 3" leaves a single 6 and no multiplication at evaluation.
        if (ca && cb) {
            return constant(Op::apply(a->eval(m_foldCtx), b->eval(m_foldCtx)));
        }
        if (va && vb) return binary<Op>(VarArg{va->p}, VarArg{vb->p}, nullptr, nullptr, depth);
        if (va && cb) return binary<Op>(VarArg{va->p}, ConstArg{rb->eval(m_foldCtx)}, nullptr, nullptr, depth);
        if (ca && vb) return binary<Op>(ConstArg{ra->eval(m_foldCtx)}, VarArg{vb->p}, nullptr, nullptr, depth);
        if (va) return binary<Op>(VarArg{va->p}, NodeArg{rb}, nullptr, std::move(b), depth);
        if (vb) return binary<Op>(NodeArg{ra}, VarArg{vb->p}, std::move(a), nullptr, depth);
        if (ca) return binary<Op>(ConstArg{ra->eval(m_foldCtx)}, NodeArg{rb}, nullptr, std::move(b), depth);
        if (cb) return binary<Op>(NodeArg{ra}, ConstArg{rb->eval(m_foldCtx)}, std::move(a), nullptr, depth);
        return binary<Op>(NodeArg{ra}, NodeArg{rb}, std::move(a), std::move(b), depth);
    }

    [[gnu::noinline]] NodePtr scalarBinary(ChainOp op, NodePtr a, NodePtr b)
    {
        // Only a constant left side can decide "&" or "|" early: "0 & x" becomes 0 and "1 | x"
        // becomes 1, with the right side dropped. "x & 0" keeps its node, because x must still be
        // looked at during evaluation.
        if (a->isConstant()) {
            double x = a->eval(m_foldCtx);
            if (op == ChainOp::ScAnd && !truth(x)) {
                return constant(0.0);
            }
            if (op == ChainOp::ScOr && truth(x)) {
                return constant(1.0);
            }
            if (b->isConstant()) {
                return constant(applyChainOp(op, x, b->eval(m_foldCtx)));
            }
        }
        // The four basic operations get their own node types with operands read in place. The
        // remaining operators, such as "%", "<" and "and", use a ChainNode with one entry in rest.
        switch (op) {
        case ChainOp::Add: return binaryOf<OpAdd>(std::move(a), std::move(b));
        case ChainOp::Sub: return binaryOf<OpSub>(std::move(a), std::move(b));
        case ChainOp::Mul: return binaryOf<OpMul>(std::move(a), std::move(b));
        case ChainOp::Div: return binaryOf<OpDiv>(std::move(a), std::move(b));
        default: break;
        }
        int depth = deepest({a.get(), b.get()}) + 1;
        auto chain = std::make_unique<ChainNode>();
        chain->first = std::move(a);
        chain->rest.emplace_back(op, std::move(b));
        return sized(std::move(chain), depth);
    }

    // At least one operand must be a vector and neither may be a text; the callers check this.
    // Otherwise the size would stay SIZE_MAX and be refused as too large.
    [[gnu::noinline]] NodePtr vectorArith(ArithOp op, NodePtr a, NodePtr b)
    {
        auto n = std::make_unique<VectorArithNode>();
        size_t size = SIZE_MAX;
        for (const Node* side : {a.get(), b.get()}) {
            if (side->type == VType::Vector) {
                // The shorter vector decides the length of the result: capacities 5 and 3 give 3.
                // A number beside a vector puts no bound on it.
                size = std::min(size, static_cast<const VectorNode*>(side)->capacity);
            }
        }
        reserveElements(size, cur().position);
        n->capacity = size;
        // The result buffer is allocated at compile time, after reserveElements has accepted its
        // size, so the limit is tested before any memory is taken.
        n->buffer.assign(size, 0.0);
        n->op = op;
        int depth = deepest({a.get(), b.get()}) + 1;
        n->a = std::move(a);
        n->b = std::move(b);
        return sized(std::move(n), depth);
    }

    // Sorts by operand types in a fixed order: two texts, then arithmetic with a vector, then
    // plain numbers. So "'a' + 'b'" joins, "'a' < 'b'" compares texts, "v + 1" works on a vector,
    // and mixes such as "'a' + 1" or "v < 1" fail with both type names in the message.
    [[gnu::noinline]] NodePtr buildBinary(const BinaryOperator& op, NodePtr a, NodePtr b, size_t position)
    {
        VType ta = a->type, tb = b->type;
        int depth = deepest({a.get(), b.get()}) + 1;
        // Level 5 holds the comparison operators that also work on numbers; the text-only ones are
        // at level 4 and are recognised by their flag.
        bool comparison = op.level == 5 || op.textOnly;
        if (ta == VType::String && tb == VType::String && (comparison || op.op == ChainOp::Add)) {
            if (op.op == ChainOp::Add && !comparison) {
                auto n = std::make_unique<ConcatNode>();
                n->a = downcast<StringNode>(std::move(a));
                n->b = downcast<StringNode>(std::move(b));
                return sized(std::move(n), depth);
            }
            auto n = std::make_unique<TextCompareNode>();
            n->op = op.textOp;
            n->a = downcast<StringNode>(std::move(a));
            n->b = downcast<StringNode>(std::move(b));
            return sized(std::move(n), depth);
        }
        bool vectors = ta == VType::Vector || tb == VType::Vector;
        if (vectors && ta != VType::String && tb != VType::String && isArithmetic(op.op) && !op.textOnly) {
            return vectorArith(arithOf(op.op), std::move(a), std::move(b));
        }
        if (ta != VType::Scalar || tb != VType::Scalar || op.textOnly) {
            fail(ErrorMode::Syntax, 37, position,
                 std::string("Invalid operands for '") + op.text + "': " + typeName(ta) + " and " + typeName(tb));
        }
        return scalarBinary(op.op, std::move(a), std::move(b));
    }

    // All operators of one level in a row, left to right.
    [[gnu::noinline]] NodePtr buildLevel(NodePtr first, std::vector<std::pair<const BinaryOperator*, NodePtr>>& rest,
                       std::vector<size_t>& positions)
    {
        // The flag of the first operator speaks for the whole run, because the rows of one level
        // in kBinaryOperators are either all text-only or all not.
        bool chain = rest.size() > kChainFrom && first->type == VType::Scalar && !rest.front().first->textOnly;
        for (auto& r : rest) {
            chain = chain && r.second->type == VType::Scalar;
        }
        if (!chain) {
            // Used for a single operator and for runs with a text or vector operand. Each result
            // becomes the left side of the next step, so "v + 1 + w" is (v + 1) + w and every step
            // can have a different type.
            for (size_t i = 0; i < rest.size(); ++i) {
                first = buildBinary(*rest[i].first, std::move(first), std::move(rest[i].second), positions[i]);
            }
            return first;
        }
        int depth = first->depth;
        bool allConstant = first->isConstant();
        for (auto& r : rest) {
            // The depth grows by one per operator as if the run were a tree leaning to the left.
            // With operands of depth 1, "a + b - c" goes 1, 2, 3. This matches the running count
            // in parseBinary.
            depth = std::max(depth, r.second->depth) + 1;
            allConstant = allConstant && r.second->isConstant();
        }
        auto n = std::make_unique<ChainNode>();
        n->first = std::move(first);
        for (auto& r : rest) {
            n->rest.emplace_back(r.first->op, std::move(r.second));
        }
        auto node = sized(std::move(n), depth);
        // A run of numbers is evaluated once through the finished node and then replaced by the
        // result, so folding follows the same code as an evaluation.
        if (allConstant) {
            return constant(node->eval(m_foldCtx));
        }
        return node;
    }

    // The kind of target is read from the node that the left side produced, so only a bare
    // variable, element, text or vector is accepted; "a + b := 1" falls through to the last error.
    // What is needed is taken out of lhs, and the rest of it is freed on return.
    [[gnu::noinline]] NodePtr buildAssign(AssignOp op, NodePtr lhs, NodePtr rhs, size_t position)
    {
        // Computed first, because the branches below move parts out of both sides.
        int depth = deepest({lhs.get(), rhs.get()}) + 1;
        if (auto* v = dynamic_cast<VarNode*>(lhs.get())) {
            requireScalar(*rhs, position, "Assignment to a number");
            auto n = std::make_unique<AssignVarNode>();
            n->p = v->p;
            n->op = op;
            n->rhs = std::move(rhs);
            return sized(std::move(n), depth);
        }
        if (auto* e = dynamic_cast<ElementNode*>(lhs.get())) {
            requireScalar(*rhs, position, "Assignment to an element");
            auto n = std::make_unique<ElementAssignNode>();
            n->v = e->v;
            // The index expression moves into the new node, so it is evaluated as part of the
            // assignment and not through the old ElementNode.
            n->index = std::move(e->index);
            n->op = op;
            n->rhs = std::move(rhs);
            return sized(std::move(n), depth);
        }
        if (auto* s = dynamic_cast<StringVarNode*>(lhs.get())) {
            if ((op != AssignOp::Set && op != AssignOp::Add) || rhs->type != VType::String) {
                fail(ErrorMode::Syntax, 37, position, "A text takes ':=' or '+=' of a text");
            }
            auto n = std::make_unique<StringAssignNode>();
            n->p = s->p;
            n->append = op == AssignOp::Add;
            n->rhs = downcast<StringNode>(std::move(rhs));
            return sized(std::move(n), depth);
        }
        // A number is accepted as well as a vector on the right, so both "v := 0" and "v := w"
        // pass. Only a text is refused.
        if (auto* vec = dynamic_cast<VectorVarNode*>(lhs.get())) {
            if (rhs->type == VType::String) {
                fail(ErrorMode::Syntax, 37, position, "Assignment to a vector takes a number or a vector");
            }
            auto n = std::make_unique<VectorAssignNode>();
            n->target = vec->v;
            n->capacity = vec->capacity;
            n->op = op;
            n->rhs = std::move(rhs);
            return sized(std::move(n), depth);
        }
        // Comes after the real targets and exists for a clearer message: it can name the constant,
        // whereas the last error covers everything else.
        if (auto* c = dynamic_cast<NamedConstNode*>(lhs.get())) {
            fail(ErrorMode::Syntax, 35, position, "Assignment to constant: '" + c->name + "'");
        }
        fail(ErrorMode::Syntax, 36, position, "Invalid assignment target");
    }

    // ------------------------------------------------------------ grammar

    bool atEnd(const char* end) const
    {
        if (cur().kind == Token::End) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        // The first character decides how to compare: "until" starts with a letter and is matched
        // as a word in any case, "}" as punctuation. End of text stops every list, and the caller
        // decides whether that is an error.
        return std::isalpha(static_cast<unsigned char>(end[0])) ? word(end) : punct(end);
    }

    // Statements up to `end` ("}", "until", or null for the end of the text).
    // A ";" separates them; after a closing "}" it may be left out.
    std::unique_ptr<BlockNode> parseStatements(const char* end)
    {
        auto block = std::make_unique<BlockNode>();
        int depth = 0;
        for (;;) {
            // Empty statements are skipped here, so leading, doubled and trailing semicolons add
            // nothing to the block.
            while (punct(";")) {
                advance();
            }
            if (atEnd(end)) {
                break;
            }
            NodePtr s = parseStatement();
            depth = std::max(depth, s->depth);
            block->statements.push_back(std::move(s));
            if (punct(";") || atEnd(end)) {
                continue;
            }
            // Looks back at the token just consumed, not at the kind of statement. "if (a) {b} c"
            // therefore needs no separator, and neither does "var v[2] := {1, 2} v[0]", where the
            // brace closes an initialiser list.
            if (m_pos > 0 && isPunct(m_tokens[m_pos - 1], "}")) {
                continue;
            }
            fail(ErrorMode::Syntax, 33, cur().position, "Expected ';' before " + describe(cur()));
        }
        if (end != nullptr && cur().kind == Token::End) {
            fail(ErrorMode::Syntax, 33, cur().position, std::string("Expected '") + end + "' but found end of expression");
        }
        return sized(std::move(block), depth + 1);
    }

    NodePtr parseStatement()
    {
        if (word("var")) {
            return parseVar();
        }
        return parseExpression();
    }

    // Brackets, arguments, indexes and branches come through here, so the Nest at the top bounds
    // most of the recursion. Both assignments and "?:" call it again for their right part, which
    // makes them group from the right: "a := b := 3" gives b its value first, and "c ? 1 : d ? 2 :
    // 3" nests in the else part.
    NodePtr parseExpression()
    {
        Nest nest(*this);
        NodePtr lhs = parseBinary(1);
        for (const auto& a : kAssignOperators) {
            if (punct(a.text)) {
                size_t position = cur().position;
                advance();
                NodePtr rhs = parseExpression();
                return buildAssign(a.op, std::move(lhs), std::move(rhs), position);
            }
        }
        if (punct("?")) {
            size_t position = cur().position;
            requireScalar(*lhs, position, "'?'");
            advance();
            NodePtr yes = parseExpression();
            expect(":");
            NodePtr no = parseExpression();
            return makeIf(std::move(lhs), std::move(yes), std::move(no));
        }
        return lhs;
    }

    const BinaryOperator* binaryOperator() const
    {
        const Token& t = cur();
        if (t.kind != Token::Punct && t.kind != Token::Symbol) {
            return nullptr;
        }
        std::string text = t.kind == Token::Symbol ? toLower(t.text) : t.text;
        for (const BinaryOperator& op : kBinaryOperators) {
            if (text == op.text) {
                return &op;
            }
        }
        return nullptr;
    }

    // Reads operators whose level is at least minLevel. In "x + y * z" the run at level 6 asks for
    // its right side with level 7, which takes y * z whole; in "x * y + z" the level 7 run ends
    // first and becomes the left side of the sum. Its own recursion needs no Nest, as each step
    // raises the level and no operator is above 7.
    NodePtr parseBinary(int minLevel)
    {
        NodePtr lhs = parseUnary();
        for (;;) {
            const BinaryOperator* op = binaryOperator();
            if (op == nullptr || op->level < minLevel) {
                return lhs;
            }
            const int level = op->level;
            std::vector<std::pair<const BinaryOperator*, NodePtr>> rest;
            std::vector<size_t> positions;
            int depth = lhs->depth;
            while ((op = binaryOperator()) != nullptr && op->level == level) {
                positions.push_back(cur().position);
                advance();
                // Asking for level + 1 leaves operators of the same level to this loop, so "a - b
                // - c" is collected left to right as (a - b) - c.
                rest.emplace_back(op, parseBinary(level + 1));
                depth = std::max(depth, rest.back().second->depth) + 1;
                // Tested after each operand, so an overlong run stops at the offending operator
                // and not after all of it has been read.
                checkDepth(depth, positions.back());
            }
            lhs = buildLevel(std::move(lhs), rest, positions);
        }
    }

    // The sign calls this function for its operand and thereby takes in a following power: "-2^4"
    // negates 16. The exponent is read here too, so "2^3^2" is 2^9 = 512 and "2^-1" is 0.5. Both
    // recursions hold a Nest, because neither passes through parseExpression.
    NodePtr parseUnary()
    {
        if (punct("-") || punct("+")) {
            bool minus = punct("-");
            size_t position = cur().position;
            advance();
            Nest nest(*this);
            NodePtr a = parseUnary();
            if (a->type == VType::String) {
                fail(ErrorMode::Syntax, 37, position, "Unary sign takes a number or a vector, not a text");
            }
            if (!minus) {
                return a;
            }
            if (a->type == VType::Vector) {
                // Negating a vector is a multiplication by the constant -1, so it takes a result
                // buffer that counts against the element limit.
                return vectorArith(ArithOp::Mul, constant(-1.0), std::move(a));
            }
            return unaryOf<OpNeg>(std::move(a));
        }
        NodePtr base = parsePrimary();
        if (!punct("^")) {
            return base;
        }
        size_t position = cur().position;
        advance();
        Nest nest(*this);
        NodePtr exponent = parseUnary();
        if (base->type == VType::Vector || exponent->type == VType::Vector) {
            if (base->type == VType::String || exponent->type == VType::String) {
                fail(ErrorMode::Syntax, 37, position, "Invalid operands for '^'");
            }
            return vectorArith(ArithOp::Pow, std::move(base), std::move(exponent));
        }
        requireScalar(*base, position, "'^'");
        requireScalar(*exponent, position, "'^'");
        // "x^2" becomes one multiplication, with the base evaluated once, instead of a call to
        // std::pow. A constant base is left to binaryOf, which folds the whole power.
        if (exponent->isConstant() && exponent->eval(m_foldCtx) == 2.0 && !base->isConstant()) {
            return unaryOf<OpSquare>(std::move(base));
        }
        return binaryOf<OpPow>(std::move(base), std::move(exponent));
    }

    NodePtr parsePrimary()
    {
        // The reference stays good after advance(), because the token list is never changed during
        // the parse.
        const Token& t = cur();
        switch (t.kind) {
        case Token::Number: {
            double v = t.number;
            advance();
            return constant(v);
        }
        case Token::String: {
            auto n = std::make_unique<StringLiteralNode>(t.text);
            advance();
            return n;
        }
        case Token::Symbol:
            return parseSymbol();
        case Token::End:
            unexpected();
        case Token::Punct:
            break;
        }
        if (punct("(")) {
            advance();
            NodePtr e = parseExpression();
            expect(")");
            return e;
        }
        if (punct("{")) {
            return parseBlock();
        }
        if (punct("~")) {
            advance();
            if (punct("{")) {
                return parseBlock();
            }
            return parseSequence();
        }
        unexpected();
    }

    // ~(a, b, c): each in turn, the value of the last.
    [[gnu::noinline]] NodePtr parseSequence()
    {
        expect("(");
        Nest nest(*this);
        auto block = std::make_unique<BlockNode>();
        int depth = 0;
        for (;;) {
            // Unlike a block, this form opens no scope and takes expressions only, so "var" cannot
            // stand in it. At least one expression is needed.
            block->statements.push_back(parseExpression());
            depth = std::max(depth, block->statements.back()->depth);
            if (!punct(",")) {
                break;
            }
            advance();
        }
        expect(")");
        return sized(std::move(block), depth + 1);
    }

    NodePtr parseBlock()
    {
        Nest nest(*this);
        expect("{");
        m_scopes.emplace_back();
        auto block = parseStatements("}");
        // Leaving the scope only hides the names. The storage belongs to the program, so nodes
        // built inside the block still point at live variables.
        m_scopes.pop_back();
        expect("}");
        return block;
    }

    // A loop body or a branch: a block or one expression.
    NodePtr parseBranch()
    {
        if (punct("{")) {
            return parseBlock();
        }
        return parseExpression();
    }

    // A constant condition is resolved only if both branches give numbers: "if (1, x, y)" becomes
    // x, and "if (0, x)" becomes a constant NaN. With a text or vector in a branch the IfNode
    // stays. A null third argument means there is no else.
    [[gnu::noinline]] NodePtr makeIf(NodePtr cond, NodePtr yes, NodePtr no)
    {
        if (cond->isConstant() && yes->type == VType::Scalar && (!no || no->type == VType::Scalar)) {
            if (truth(cond->eval(m_foldCtx))) {
                return yes;
            }
            return no ? std::move(no) : constant(kNaN);
        }
        auto n = std::make_unique<IfNode>();
        int depth = deepest({cond.get(), yes.get(), no.get()}) + 1;
        n->cond = std::move(cond);
        n->yes = std::move(yes);
        n->no = std::move(no);
        return sized(std::move(n), depth);
    }

    NodePtr parseScalarExpression(const char* where)
    {
        // Saved before parsing, so a wrong type is reported at the start of the expression and not
        // at the token behind it.
        size_t position = cur().position;
        NodePtr e = parseExpression();
        requireScalar(*e, position, where);
        return e;
    }

    NodePtr parseIf()
    {
        advance();
        expect("(");
        NodePtr cond = parseScalarExpression("The condition of 'if'");
        // A comma after the condition selects the function form, with all parts inside the
        // bracket. Otherwise the bracket closes and the branches follow it.
        if (punct(",")) {
            advance();
            NodePtr yes = parseExpression();
            NodePtr no;
            if (punct(",")) {
                advance();
                no = parseExpression();
            }
            expect(")");
            return makeIf(std::move(cond), std::move(yes), std::move(no));
        }
        expect(")");
        NodePtr yes = parseBranch();
        NodePtr no;
        // The ";" before "else" belongs to this if, so one token of lookahead is needed. In "if
        // (a) b; c" the semicolon stays for parseStatements as a separator.
        if (punct(";") && isWord(peek(1), "else")) {
            advance();
        }
        if (word("else")) {
            advance();
            Nest nest(*this);
            no = parseBranch();
        }
        return makeIf(std::move(cond), std::move(yes), std::move(no));
    }

    // Counts the tokens from the loop's keyword up to the current position, nested loops included:
    // "while (x) y" gives 5. The cap keeps the value within 32 bits.
    uint32_t loopWeight(size_t start) const
    {
        return static_cast<uint32_t>(std::min<size_t>(m_pos - start, UINT32_MAX));
    }

    // Marks the stretch where break and continue are allowed; parseSymbol refuses them when
    // m_loops is 0. As a count and not a flag, it survives nested loops: leaving the inner one
    // keeps the outer one open.
    struct Loop {
        ParserImpl& p;
        explicit Loop(ParserImpl& parser) : p(parser) { ++p.m_loops; }
        ~Loop() { --p.m_loops; }
    };

    NodePtr parseWhile()
    {
        const size_t start = m_pos;
        advance();
        expect("(");
        auto n = std::make_unique<WhileNode>();
        n->cond = parseScalarExpression("The condition of 'while'");
        expect(")");
        // Created after the condition, so a break inside the condition counts as outside this loop
        // and is accepted only if another loop surrounds it.
        Loop loop(*this);
        n->body = parseBranch();
        int depth = deepest({n->cond.get(), n->body.get()}) + 1;
        n->weight = loopWeight(start);
        return sized(std::move(n), depth);
    }

    NodePtr parseFor()
    {
        const size_t start = m_pos;
        advance();
        expect("(");
        // Opened before the first part so that "var i := 0" is visible in condition, step and
        // body, and gone after the loop. Each of the three parts in the bracket may be empty and
        // then stays null.
        m_scopes.emplace_back();
        auto n = std::make_unique<ForNode>();
        if (!punct(";")) {
            n->init = parseStatement();
        }
        expect(";");
        if (!punct(";")) {
            n->cond = parseScalarExpression("The condition of 'for'");
        }
        expect(";");
        if (!punct(")")) {
            n->step = parseExpression();
        }
        expect(")");
        {
            Loop loop(*this);
            n->body = parseBranch();
        }
        m_scopes.pop_back();
        int depth = deepest({n->init.get(), n->cond.get(), n->step.get(), n->body.get()}) + 1;
        n->weight = loopWeight(start);
        return sized(std::move(n), depth);
    }

    NodePtr parseRepeat()
    {
        const size_t start = m_pos;
        advance();
        Nest nest(*this);
        auto n = std::make_unique<RepeatNode>();
        // This scope stays open until the condition after "until" has been read, so the condition
        // can use variables declared in the body.
        m_scopes.emplace_back();
        {
            Loop loop(*this);
            n->body = parseStatements("until");
        }
        if (!word("until")) {
            fail(ErrorMode::Syntax, 33, cur().position, "Expected 'until' but found " + describe(cur()));
        }
        advance();
        expect("(");
        n->until = parseScalarExpression("The condition of 'until'");
        expect(")");
        m_scopes.pop_back();
        int depth = deepest({n->body.get(), n->until.get()}) + 1;
        n->weight = loopWeight(start);
        return sized(std::move(n), depth);
    }

    // Semicolons between the branches are optional and extra ones are skipped. Each branch may be
    // a block or one expression of any type, while the conditions after "case" must be numbers.
    // The depth is the deepest of all parts plus one.
    NodePtr parseSwitch()
    {
        advance();
        expect("{");
        Nest nest(*this);
        auto n = std::make_unique<SwitchNode>();
        int depth = 0;
        for (;;) {
            while (punct(";")) {
                advance();
            }
            if (word("case")) {
                advance();
                NodePtr cond = parseScalarExpression("The condition of 'case'");
                expect(":");
                NodePtr value = parseBranch();
                depth = std::max({depth, cond->depth, value->depth});
                n->cases.emplace_back(std::move(cond), std::move(value));
            } else if (word("default")) {
                advance();
                expect(":");
                n->otherwise = parseBranch();
                depth = std::max(depth, n->otherwise->depth);
            } else if (punct("}")) {
                break;
            } else {
                unexpected();
            }
        }
        expect("}");
        return sized(std::move(n), depth + 1);
    }

    // Reads, checks and stores a declaration in one go. The kind follows from the text: "[" makes
    // a vector, a text initialiser makes a text variable, and anything else a number.
    NodePtr parseVar()
    {
        advance();
        const Token& nameToken = cur();
        if (nameToken.kind != Token::Symbol || !isValidSymbolName(nameToken.text)) {
            fail(ErrorMode::Syntax, 39, nameToken.position, "Invalid variable name: " + describe(nameToken));
        }
        std::string name = nameToken.text;
        std::string lower = toLower(name);
        size_t position = nameToken.position;
        // Only the innermost scope is searched, so an inner block may reuse a name from an outer
        // block. Names in the symbol tables cannot be reused in any scope.
        for (const Local& l : m_scopes.back()) {
            if (l.name == lower) {
                fail(ErrorMode::Syntax, 39, position, "Illegal redefinition of variable: '" + name + "'");
            }
        }
        for (const auto& table : m_tables) {
            if (table->find(lower) != nullptr) {
                fail(ErrorMode::Syntax, 39, position, "Illegal redefinition of variable: '" + name + "'");
            }
        }
        advance();
        Symbol symbol;
        NodePtr result;
        if (punct("[")) {
            advance();
            size_t sizePosition = cur().position;
            NodePtr size = parseExpression();
            // The size has to be known at compile time. An expression that is not constant becomes
            // NaN, and the negated range test below rejects NaN together with 0, negative and too
            // large sizes; the trunc test rejects fractions such as 2.5.
            double n = size->isConstant() ? size->eval(m_foldCtx) : kNaN;
            if (!(n >= 1.0 && n <= static_cast<double>(kMaxVectorElements)) || std::trunc(n) != n) {
                fail(ErrorMode::Syntax, 41, sizePosition,
                     "Invalid size of vector '" + name + "': a whole number from 1 to " +
                         std::to_string(kMaxVectorElements) + " is needed");
            }
            reserveElements(static_cast<size_t>(n), sizePosition);
            expect("]");
            auto def = std::make_unique<DefineVectorNode>();
            int depth = 1;
            if (punct(":=")) {
                advance();
                expect("{");
                Nest nest(*this);
                while (!punct("}")) {
                    size_t at = cur().position;
                    // Tested before parsing a further value, so "var v[2] := {1, 2, 3}" is
                    // reported at the 3. Fewer values than the size are accepted, and so is a
                    // comma before the closing brace, since the loop looks for "}" first.
                    if (def->init.size() == static_cast<size_t>(n)) {
                        fail(ErrorMode::Syntax, 42, at, "Too many initialisers for vector '" + name + "'");
                    }
                    def->init.push_back(parseScalarExpression("A vector initialiser"));
                    depth = std::max(depth, def->init.back()->depth + 1);
                    if (!punct(",")) {
                        break;
                    }
                    advance();
                }
                expect("}");
            }
            // The node and the symbol keep the address of this new element, as the text and number
            // branches below do with theirs. The program's containers must therefore never move
            // stored elements when they grow.
            m_program.localVectors.emplace_back(static_cast<size_t>(n), 0.0);
            def->target = &m_program.localVectors.back();
            def->capacity = def->target->size();
            symbol.kind = Symbol::Vector;
            symbol.vector = def->target;
            result = sized(std::move(def), depth);
        } else {
            NodePtr init;
            if (punct(":=")) {
                advance();
                init = parseExpression();
            }
            if (init && init->type == VType::String) {
                auto def = std::make_unique<DefineStringNode>();
                m_program.localStrings.emplace_back();
                def->p = &m_program.localStrings.back();
                int depth = init->depth + 1;
                def->init = downcast<StringNode>(std::move(init));
                symbol.kind = Symbol::String;
                symbol.text = def->p;
                result = sized(std::move(def), depth);
            } else {
                // A vector needs its size written out, so "var w := v" is refused here, even
                // though "var w[3]; w := v" is accepted.
                if (init && init->type == VType::Vector) {
                    fail(ErrorMode::Syntax, 41, position, "A vector variable needs a size: var " + name + "[n]");
                }
                auto def = std::make_unique<DefineScalarNode>();
                m_program.localScalars.push_back(0.0);
                def->p = &m_program.localScalars.back();
                int depth = init ? init->depth + 1 : 1;
                def->init = std::move(init);
                symbol.kind = Symbol::Variable;
                symbol.variable = def->p;
                result = sized(std::move(def), depth);
            }
        }
        // The name is entered only after the initialiser has been parsed. In "var x := 1; { var x
        // := x + 1; x }" the inner initialiser still reads the outer x, so the block gives 2.
        m_scopes.back().push_back({lower, symbol});
        return result;
    }

    // Searches from the innermost scope outwards and then the tables in the order given, so the
    // first match wins. An identical name in two tables resolves to the earlier table.
    const Symbol* lookup(const std::string& lower) const
    {
        for (auto scope = m_scopes.rbegin(); scope != m_scopes.rend(); ++scope) {
            for (auto l = scope->rbegin(); l != scope->rend(); ++l) {
                if (l->name == lower) {
                    return &l->symbol;
                }
            }
        }
        for (const auto& table : m_tables) {
            if (const Symbol* s = table->find(lower)) {
                return s;
            }
        }
        return nullptr;
    }

    // "(" arguments ")" of a function named by the current token.
    std::vector<NodePtr> parseArguments(const std::string& name)
    {
        // Steps over the function's name, so the caller must not have advanced yet. "f()" returns
        // an empty list, and requireArguments then decides whether that is acceptable.
        advance();
        if (!punct("(")) {
            fail(ErrorMode::Syntax, 43, cur().position, "Expected '(' after function: '" + name + "'");
        }
        advance();
        std::vector<NodePtr> args;
        if (punct(")")) {
            advance();
            return args;
        }
        for (;;) {
            args.push_back(parseExpression());
            if (!punct(",")) {
                break;
            }
            advance();
        }
        expect(")");
        return args;
    }

    void requireArguments(const std::string& name, size_t position, size_t got, int expected)
    {
        // A negative expected count means one or more arguments. The callers index into the list
        // afterwards, so this check must come before any such access.
        if (expected >= 0 ? got != static_cast<size_t>(expected) : got == 0) {
            std::string wanted = expected >= 0 ? std::to_string(expected) : "at least 1";
            fail(ErrorMode::Syntax, 34, position,
                 "Invalid number of arguments for function '" + name + "': " + wanted + " expected, " +
                     std::to_string(got) + " given");
        }
    }

    NodePtr call1(Function1 f, NodePtr a, const std::string& lower)
    {
        if (lower == "abs") {
            return unaryOf<OpAbs>(std::move(a));
        }
        if (lower == "sqrt") {
            return unaryOf<OpSqrt>(std::move(a));
        }
        // With a constant argument the function is called once, during the compile, and its result
        // is kept. This holds for functions from a table too, so they have to depend on nothing
        // but their argument.
        if (a->isConstant()) {
            return constant(f(a->eval(m_foldCtx)));
        }
        int depth = a->depth + 1;
        return sized(std::make_unique<Function1Node>(f, std::move(a)), depth);
    }

    NodePtr parseFunction(const BuiltinFunction& f, const std::string& name, size_t position)
    {
        std::vector<NodePtr> args = parseArguments(name);
        requireArguments(name, position, args.size(), f.arity);
        bool allConstant = true;
        for (const NodePtr& a : args) {
            requireScalar(*a, position, "Function '" + name + "'");
            allConstant = allConstant && a->isConstant();
        }
        // From here on the arity is 1, 2 or otherwise 3, and requireArguments has made sure that
        // the list has that many entries.
        if (f.arity == 1) {
            return call1(f.f1, std::move(args[0]), f.name);
        }
        int depth = 1;
        for (const NodePtr& a : args) {
            depth = std::max(depth, a->depth + 1);
        }
        NodePtr n;
        if (f.arity == 2) {
            n = std::make_unique<Function2Node>(f.f2, std::move(args[0]), std::move(args[1]));
        } else {
            n = std::make_unique<Function3Node>(f.f3, std::move(args[0]), std::move(args[1]), std::move(args[2]));
        }
        n = sized(std::move(n), depth);
        return allConstant ? constant(n->eval(m_foldCtx)) : std::move(n);
    }

    NodePtr parseVarArg(VarArgKind kind, const std::string& name, size_t position)
    {
        std::vector<NodePtr> args = parseArguments(name);
        requireArguments(name, position, args.size(), -1);
        // One vector as the sole argument is reduced over its elements, as in "sum(v)". With
        // several arguments, or with MAnd and MOr, each must be a number, so "sum(v, 1)" fails in
        // the check below.
        if (args.size() == 1 && args[0]->type == VType::Vector && kind != VarArgKind::MAnd && kind != VarArgKind::MOr) {
            auto n = std::make_unique<VectorReduceNode>();
            const ReduceKind kinds[] = {ReduceKind::Sum, ReduceKind::Avg, ReduceKind::Min, ReduceKind::Max,
                                        ReduceKind::Mul};
            // The array is indexed by the value of kind, so its order must match the first entries
            // of VarArgKind. The condition above keeps MAnd and MOr from reaching it.
            n->kind = kinds[static_cast<int>(kind)];
            int depth = args[0]->depth + 1;
            n->v = downcast<VectorNode>(std::move(args[0]));
            return sized(std::move(n), depth);
        }
        auto n = std::make_unique<VarArgNode>();
        n->kind = kind;
        int depth = 1;
        bool allConstant = true;
        for (NodePtr& a : args) {
            requireScalar(*a, position, "Function '" + name + "'");
            depth = std::max(depth, a->depth + 1);
            allConstant = allConstant && a->isConstant();
            n->args.push_back(std::move(a));
        }
        auto node = sized(std::move(n), depth);
        if (allConstant) {
            return constant(node->eval(m_foldCtx));
        }
        return node;
    }

    NodePtr parseSwap(size_t position)
    {
        std::vector<NodePtr> args = parseArguments("swap");
        requireArguments("swap", position, args.size(), 2);
        // Only plain number variables have an address to exchange, so elements, texts and
        // constants are refused. The node keeps the two addresses, and the argument nodes are
        // freed on return.
        auto* a = dynamic_cast<VarNode*>(args[0].get());
        auto* b = dynamic_cast<VarNode*>(args[1].get());
        if (a == nullptr || b == nullptr) {
            fail(ErrorMode::Syntax, 36, position, "Function 'swap' takes two variables");
        }
        auto n = std::make_unique<SwapNode>();
        n->a = a->p;
        n->b = b->p;
        return n;
    }

    // The order of the tests fixes which meaning wins: keywords, built-in functions, functions
    // with any number of arguments, reserved words, and only then local and table names. A
    // reserved word in the wrong place, such as a lone "else", is reported as unexpected and not
    // as undefined.
    [[gnu::noinline]] NodePtr parseSymbol()
    {
        const Token& t = cur();
        const std::string name = t.text;
        const std::string lower = toLower(name);
        const size_t position = t.position;
        if (lower == "true" || lower == "false") {
            advance();
            return constant(lower == "true" ? 1.0 : 0.0);
        }
        if (lower == "if") return parseIf();
        if (lower == "while") return parseWhile();
        if (lower == "for") return parseFor();
        if (lower == "repeat") return parseRepeat();
        if (lower == "switch") return parseSwitch();
        if (lower == "swap") return parseSwap(position);
        if (lower == "break" || lower == "continue") {
            if (m_loops == 0) {
                fail(ErrorMode::Syntax, 38, position, "Invalid use of '" + lower + "' outside a loop");
            }
            advance();
            if (lower == "continue") {
                return std::make_unique<ContinueNode>();
            }
            auto n = std::make_unique<BreakNode>();
            if (punct("[")) {
                advance();
                n->value = parseScalarExpression("The value of 'break'");
                expect("]");
                int depth = n->value->depth + 1;
                return sized(std::move(n), depth);
            }
            return n;
        }
        if (lower == "return") {
            advance();
            expect("[");
            auto n = std::make_unique<ReturnNode>();
            int depth = 1;
            // "return []" with no values is allowed, and the values may be of any type, as nothing
            // here asks for a number.
            while (!punct("]")) {
                n->values.push_back(parseExpression());
                depth = std::max(depth, n->values.back()->depth + 1);
                if (!punct(",")) {
                    break;
                }
                advance();
            }
            expect("]");
            return sized(std::move(n), depth);
        }
        if (const BuiltinFunction* f = findBuiltin(lower)) {
            return parseFunction(*f, name, position);
        }
        VarArgKind kind;
        if (findVarArg(lower, kind)) {
            return parseVarArg(kind, name, position);
        }
        if (isReservedName(lower)) {
            unexpected();
        }
        const Symbol* s = lookup(lower);
        if (s == nullptr) {
            fail(ErrorMode::Syntax, 31, position, "Undefined symbol: '" + name + "'");
        }
        switch (s->kind) {
        case Symbol::Variable:
            advance();
            return std::make_unique<VarNode>(s->variable);
        case Symbol::Constant:
            advance();
            return std::make_unique<NamedConstNode>(s->constant, name);
        case Symbol::Function: {
            std::vector<NodePtr> args = parseArguments(name);
            requireArguments(name, position, args.size(), 1);
            requireScalar(*args[0], position, "Function '" + name + "'");
            return call1(s->function, std::move(args[0]), lower);
        }
        case Symbol::String:
            advance();
            return parseTextSuffix(std::make_unique<StringVarNode>(s->text));
        case Symbol::Vector:
            advance();
            return parseVectorSuffix(s->vector, name);
        }
        unexpected();
    }

    // s[], s[r0:r1], s[r0:], s[:r1] after a text variable.
    NodePtr parseTextSuffix(std::unique_ptr<StringNode> s)
    {
        if (!punct("[")) {
            return s;
        }
        advance();
        // Empty brackets ask for the length. Anything else must contain a ":", so "s[3]" fails at
        // the closing bracket, while either bound may be left out and then stays null.
        if (punct("]")) {
            advance();
            auto n = std::make_unique<TextSizeNode>();
            n->s = std::move(s);
            return sized(std::move(n), 2);
        }
        auto n = std::make_unique<RangeNode>();
        if (!punct(":")) {
            n->from = parseScalarExpression("A text range");
        }
        expect(":");
        if (!punct("]")) {
            n->to = parseScalarExpression("A text range");
        }
        expect("]");
        n->s = std::move(s);
        int depth = deepest({n->from.get(), n->to.get()}) + 1;
        return sized(std::move(n), depth);
    }

    // v[] and v[i] after a vector variable; a constant index is checked here.
    NodePtr parseVectorSuffix(std::vector<double>* v, const std::string& name)
    {
        if (!punct("[")) {
            return std::make_unique<VectorVarNode>(v);
        }
        advance();
        if (punct("]")) {
            advance();
            auto n = std::make_unique<VectorSizeNode>();
            n->v = std::make_unique<VectorVarNode>(v);
            return sized(std::move(n), 2);
        }
        size_t position = cur().position;
        NodePtr index = parseScalarExpression("A vector index");
        expect("]");
        size_t unused;
        // Only the verdict of elementIndex is needed, so the converted index is thrown away. An
        // index that depends on a variable passes here unchecked, because its value is not known
        // yet.
        if (index->isConstant() && !elementIndex(index->eval(m_foldCtx), v->size(), unused)) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", index->eval(m_foldCtx));
            fail(ErrorMode::Syntax, 40, position,
                 "Index " + std::string(text) + " out of range for vector '" + name + "' of size " +
                     std::to_string(v->size()));
        }
        auto n = std::make_unique<ElementNode>();
        n->v = v;
        int depth = index->depth + 1;
        n->index = std::move(index);
        return sized(std::move(n), depth);
    }

    const std::vector<Token>& m_tokens;
    const std::vector<std::shared_ptr<TableData>>& m_tables;
    Program& m_program;
    std::vector<Diagnostic>& m_errors;
    size_t m_pos = 0;
    int m_nesting = 0;
    int m_loops = 0;
    size_t m_vectorElements = 0;
    // One entry per open scope, innermost last. An error leaves entries behind, but the parser is
    // then discarded.
    std::vector<std::vector<Local>> m_scopes;
    // Handed to eval while folding constants. evaluate() makes its own context for each call, so
    // nothing carries over from here.
    Ctx m_foldCtx;
};

} // namespace

// The deletion is placed here, where Program is a complete type.
void ProgramDeleter::operator()(Program* p) const { delete p; }

// Returns null on failure, with the reason in errors. The unique_ptr frees a half-built program
// along with any variables it had taken on.
ProgramPtr compile(const std::string& text, const std::vector<std::shared_ptr<TableData>>& tables,
                   std::vector<Diagnostic>& errors)
{
    std::vector<Token> tokens;
    if (!tokenize(text, tokens, errors)) {
        return nullptr;
    }
    ProgramPtr program(new Program);
    // Sharing ownership of the tables keeps them alive as long as the program, which matters
    // because its nodes hold addresses taken from their symbols.
    program->tables = tables;
    // Keeps at most the first 80 bytes of the text, so source() returns only the beginning of a
    // long formula.
    program->source = text.substr(0, 80);
    try {
        ParserImpl parser(tokens, tables, *program, errors);
        program->root = parser.parseProgram();
    } catch (const ParseFail&) {
        return nullptr;
    }
    return program;
}

const std::string& source(const Program& program) { return program.source; }

// The context is new for each call, but local variables live in the program itself. Two
// evaluations of one program at the same time would share them, so callers must run them one after
// another.
double evaluate(Program& program, const char*& abortReason)
{
    Ctx c;
    double v = program.root->eval(c);
    abortReason = c.abortReason;
    // A formula left through "return" or an abort has no usable number, so NaN stands in for it.
    // abortReason is set on each call, so the caller can read it whichever way the evaluation
    // ended.
    if (c.flow == Flow::Return || c.flow == Flow::Abort) {
        return kNaN;
    }
    return v;
}

} // namespace mathexpr
