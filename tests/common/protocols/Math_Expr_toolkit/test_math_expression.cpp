// Formulas through Parser, SymbolTable and Expression: the conformance corpus
// (expected values from hand-written Python translations, make_corpus.py),
// the diagnostics, the refusals, the limits and the lifetime rules.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_test_paths.h"
#include "math_expression.h"
#include "support/JsonText.h"
#include "support/StderrCapture.h"
#include "utils/system/Thread.h"

#include <pthread.h>

#ifdef CORVANE_SANITIZE
// Compiles formulas, evaluates them and checks three things: the number returned, the bound
// variables afterwards and the text of the error report. A test fills a SymbolTable with
// references to its own variables, registers it with an Expression, lets Parser compile into that
// expression and then calls value(), which reads and writes those variables directly. Bound packs
// this sequence for tests with several symbols, and compileError does so for formulas that should
// be refused. Tests of runaway loops also capture stderr, and the stack test runs its work on
// threads of a chosen size.
#define CORVANE_SANITIZED 1
#else
// Defined in both branches, so that it can be used as a plain value in the stack size calculation
// and not only in #if.
#define CORVANE_SANITIZED 0
#endif

namespace {

// JSON has no literal for NaN or the infinities, so the corpus holds them as strings. A string
// other than "nan" or "inf" is taken as minus infinity.
double decode(const Json::Value& v)
{
    if (v.isString()) {
        const std::string s = v.asString();
        if (s == "nan") {
            return std::nan("");
        }
        return s == "inf" ? INFINITY : -INFINITY;
    }
    return v.asDouble();
}

void expectSame(double expected, double actual, const std::string& what)
{
    // NaN compares unequal to itself, so it needs a check of its own.
    if (std::isnan(expected)) {
        // Only the fact of being NaN is compared, not its sign or payload.
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
    } else if (std::isinf(expected) || expected == std::trunc(expected)) {
        // Infinities and whole numbers must match exactly. This also covers an expected 0, for
        // which a relative tolerance would be 0 anyway.
        EXPECT_EQ(expected, actual) << what;
    } else {
        // The tolerance is relative: an expected 0.5 allows a difference of 5e-14.
        EXPECT_NEAR(expected, actual, std::fabs(expected) * 1e-13) << what;
    }
}

// One formula over a fresh table; `scalars` etc. stay at fixed addresses.
struct Bound {
    // The maps come before the table and the expression, so on destruction the values go last,
    // after everything that refers to them. Map nodes do not move when other entries are added.
    std::map<std::string, double> scalars;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::vector<double>> vectors;
    SymbolTable table;
    Expression expr;
    Parser parser;

    // Call this once, after the maps are filled: entries added later are not bound, and a second
    // call would offer names the table already has. Values of bound entries may still change
    // between evaluations.
    void bind()
    {
        for (auto& [name, v] : scalars) {
            EXPECT_TRUE(table.add_variable(name, v)) << name;
        }
        for (auto& [name, v] : strings) {
            EXPECT_TRUE(table.add_stringvar(name, v)) << name;
        }
        for (auto& [name, v] : vectors) {
            EXPECT_TRUE(table.add_vector(name, v)) << name;
        }
        expr.register_symbol_table(table);
    }
    // Compiles into the one expression, so a successful call replaces the formula compiled before;
    // the bindings stay.
    bool compile(const std::string& text) { return parser.compile(text, expr); }
};

// The type named in the first error line.
std::string errorType(const std::string& error)
{
    // Finds the first marker only, so later lines of a joined report are ignored. An empty report,
    // which means the formula compiled, gives an empty type and so fails a comparison with any
    // expected one.
    size_t at = error.find(", Type: ");
    if (at == std::string::npos) {
        return "";
    }
    // 8 is the length of ", Type: ". For "..., Type: Token Error, Expr: (1 + 2" the result is
    // "Token Error".
    at += 8;
    return error.substr(at, error.find(", Expr: ", at) - at);
}

// Returns an empty string when the formula compiles. x is the only symbol known here, so "y + 1"
// fails as undefined while "x + 1 := 3" fails for its form.
std::string compileError(const std::string& text)
{
    SymbolTable table;
    double x = 2;
    table.add_variable("x", x);
    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    if (parser.compile(text, expr)) {
        return "";
    }
    return parser.error();
}

std::string repeat(const std::string& piece, size_t n)
{
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

// Runs `fn` on a thread with a stack of `bytes`.
template <class Fn>
void onStack(size_t bytes, Fn fn)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create needs; the
    // callable itself travels through the argument.
    auto call = [](void* arg) -> void* {
        (*static_cast<Fn*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, call, &fn), 0);
    // The thread uses fn, and whatever fn captured, by address. Joining here keeps both alive for
    // as long as it runs, and lets the caller read the results right after onStack returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace

TEST(MathExpression, ConformanceCorpus)
{
    std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/corpus.json");
    std::stringstream text;
    text << in.rdbuf();
    Json::Value corpus = testsupport::parseJson(text.str());
    // Without this check an absent or emptied corpus would let the loop run over nothing and the
    // test pass.
    ASSERT_GT(corpus["cases"].size(), 100u);
    for (const Json::Value& c : corpus["cases"]) {
        const std::string formula = c["formula"].asString();
        SCOPED_TRACE(formula);
        Bound b;
        for (const std::string& name : c["scalars"].getMemberNames()) {
            b.scalars[name] = c["scalars"][name].asDouble();
        }
        for (const std::string& name : c["strings"].getMemberNames()) {
            b.strings[name] = c["strings"][name].asString();
        }
        for (const std::string& name : c["vectors"].getMemberNames()) {
            for (const Json::Value& e : c["vectors"][name]) {
                b.vectors[name].push_back(e.asDouble());
            }
        }
        // Values have to be in place first: binding walks the maps, and an empty vector would be
        // refused.
        b.bind();
        ASSERT_TRUE(b.compile(formula)) << b.parser.error();
        EXPECT_EQ(b.parser.error(), "");
        // The formula is evaluated exactly once, because the "after" values describe the variables
        // following a single run; another run would repeat its assignments.
        expectSame(decode(c["result"]), b.expr.value(), "result");
        const Json::Value& after = c["after"];
        for (const std::string& name : after["scalars"].getMemberNames()) {
            expectSame(decode(after["scalars"][name]), b.scalars[name], name);
        }
        for (const std::string& name : after["strings"].getMemberNames()) {
            EXPECT_EQ(after["strings"][name].asString(), b.strings[name]) << name;
        }
        for (const std::string& name : after["vectors"].getMemberNames()) {
            const Json::Value& expected = after["vectors"][name];
            // Ends the test on a length mismatch, since the loop below indexes both vectors.
            ASSERT_EQ(expected.size(), b.vectors[name].size()) << name;
            for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
                expectSame(decode(expected[i]), b.vectors[name][i], name + "[" + std::to_string(i) + "]");
            }
        }
    }
}

TEST(MathExpression, UndefinedSymbolDiagnostic)
{
    SymbolTable table;
    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    EXPECT_EQ(parser.error(), "");
    // Positions count from 0, so the x in "2 + (3 / log(1 + x))" is at 17.
    EXPECT_FALSE(parser.compile("2 + (3 / log(1 + x))", expr));
    EXPECT_EQ(parser.error(), "(00) Msg: ERR031 - Undefined symbol: 'x', Position: 17, Type: Syntax Error, "
                              "Expr: 2 + (3 / log(1 + x))\n");
    // A successful compile clears the report of the failed one before it.
    EXPECT_TRUE(parser.compile("2 + 3", expr));
    EXPECT_EQ(parser.error(), "");
}

TEST(MathExpression, TwoErrorsAreJoined)
{
    // One compile can report several errors. The number at position 0 and the bracket at position
    // 8 each get a numbered line, and the second is introduced by " - ".
    std::string error = compileError("1.2.3 + (2");
    EXPECT_EQ(error, "(00) Msg: ERR010 - Invalid number: '1.2.3', Position: 00, Type: Numeric Error, Expr: 1.2.3 + (2\n"
                     " - (01) Msg: ERR021 - Missing closing bracket for '(', Position: 08, Type: Token Error, "
                     "Expr: 1.2.3 + (2\n");
}

TEST(MathExpression, ErrorModes)
{
    // Only the type of the first reported error is compared. The formula is a std::string because
    // the nesting cases are built at run time.
    const struct {
        std::string formula;
        const char* type;
    } cases[] = {
        {"1 @ 2", "Lexer Error"},
        {"x.", "Lexer Error"},
        {"'open text", "Lexer Error"},
        {"1 + /* open comment", "Lexer Error"},
        {"(1 + 2", "Token Error"},
        {"1 + 2)", "Token Error"},
        {"(1 + 2]", "Token Error"},
        {"2 * / 3", "Token Error"},
        {"1 2", "Token Error"},
        {"1e+", "Numeric Error"},
        {"", "Syntax Error"},
        {"  // nothing but a comment", "Syntax Error"},
        {";;", "Syntax Error"},
        {"y + 1", "Syntax Error"},
        {"hypot(1)", "Syntax Error"},
        {"sin(1, 2)", "Syntax Error"},
        {"sum()", "Syntax Error"},
        {"sin", "Syntax Error"},
        {"pi := 3", "Syntax Error"},
        {"x + 1 := 3", "Syntax Error"},
        {"break", "Syntax Error"},
        {"x y", "Syntax Error"},
        {"1 +", "Syntax Error"},
        {"'a' + 1", "Syntax Error"},
        {"sin('a')", "Syntax Error"},
        {"var x := 1", "Syntax Error"},
        {"var v[0]", "Syntax Error"},
        {"var v[x]", "Syntax Error"},
        {"var v[2] := {1, 2, 3}", "Syntax Error"},
        {"var v[3] := {1, 2, 3}; v[3]", "Syntax Error"},
        {"var v[3]; v[-1] := 2", "Syntax Error"},
        {"var a := 1; var a := 2", "Syntax Error"},
        {"while", "Syntax Error"},
        {"if (x) 1 else", "Syntax Error"},
        {"repeat x += 1", "Syntax Error"},
        {repeat("(", 401) + "x" + repeat(")", 401), "Parser Error"},
        {repeat("(", 100000) + "x" + repeat(")", 100000), "Parser Error"},
        {"x" + repeat("+x", 100000), "Parser Error"},
        {"x" + repeat("^x", 100000), "Parser Error"},
        {repeat("-", 100000) + "x", "Parser Error"},
    };
    for (const auto& c : cases) {
        std::string error = compileError(c.formula);
        // Both texts are cut for the failure message, as some formulas have more than 200000
        // characters.
        EXPECT_EQ(errorType(error), c.type) << c.formula.substr(0, 60) << "\n" << error.substr(0, 400);
    }
}

TEST(MathExpression, LimitsLeaveRoomBelowThem)
{
    SymbolTable table;
    double x = 1;
    table.add_variable("x", x);
    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    ASSERT_TRUE(parser.compile(repeat("(", 300) + "x + 1" + repeat(")", 300), expr)) << parser.error();
    EXPECT_EQ(expr.value(), 2);
    // A long chain of one level is one node evaluated in a loop.
    ASSERT_TRUE(parser.compile("x" + repeat("+x", 9000), expr)) << parser.error();
    // The leading x plus 9000 more, each 1.
    EXPECT_EQ(expr.value(), 9001);
    ASSERT_TRUE(parser.compile("x" + repeat(" - x * 2", 9000), expr)) << parser.error();
    EXPECT_EQ(expr.value(), 1 - 2 * 9000);
}

TEST(MathExpression, LongErrorLineIsCut)
{
    // 400 pieces of 4 characters put the unknown name at position 1600.
    std::string formula = repeat("x + ", 400) + "nosuchname";
    std::string error = compileError(formula);
    ASSERT_EQ(error.back(), '\n');
    // The 1024 characters include the line feed, so the cut shortens the formula at the end but
    // keeps the line terminated.
    EXPECT_EQ(error.size(), 1024u);
    // rfind with start 0 can only match at the beginning, which makes this a prefix test: message,
    // position and type survive the cut.
    EXPECT_EQ(error.rfind("(00) Msg: ERR031 - Undefined symbol: 'nosuchname', Position: 1600, Type: Syntax Error", 0), 0u)
        << error.substr(0, 120);
}

TEST(MathExpression, ValueBeforeCompileAndFailedCompileKeepsFormula)
{
    SymbolTable table;
    double x = 3;
    table.add_variable("x", x);
    Expression expr;
    // An expression without a formula gives NaN, and the failed first compile below leaves it that
    // way.
    EXPECT_TRUE(std::isnan(expr.value()));
    expr.register_symbol_table(table);
    Parser parser;
    EXPECT_FALSE(parser.compile("x +", expr));
    EXPECT_TRUE(std::isnan(expr.value()));
    ASSERT_TRUE(parser.compile("x * 2", expr));
    EXPECT_EQ(expr.value(), 6);
    EXPECT_FALSE(parser.compile("x * unknown", expr));
    EXPECT_NE(parser.error(), "");
    x = 5;
    // The expression still holds "x * 2" after the failed compile, and reads x at evaluation: 5 *
    // 2 = 10.
    EXPECT_EQ(expr.value(), 10);
}

TEST(MathExpression, SymbolNamesAndRefusals)
{
    SymbolTable table;
    double v = 1;
    std::string s;
    std::vector<double> empty;
    std::vector<double> some{1, 2};
    // Reserved words, built-in names and malformed names are refused whatever their case and
    // whichever add function is used. A dot inside a name is accepted below, but not at its end.
    const char* refused[] = {"pi", "PI", "Epsilon", "inf", "sqr", "2x", "x.", "", "while", "If", "sin",
                             "sum", "and", "a b", "_x", "x-y", "var", "swap"};
    for (const char* name : refused) {
        EXPECT_FALSE(table.add_variable(name, v)) << name;
        EXPECT_FALSE(table.add_constant(name, v)) << name;
        EXPECT_FALSE(table.add_stringvar(name, s)) << name;
        EXPECT_FALSE(table.add_vector(name, some)) << name;
    }
    // The refusal is due to the empty vector and does not use up the name: "w" is accepted further
    // down with elements in it.
    EXPECT_FALSE(table.add_vector("w", empty));
    EXPECT_TRUE(table.add_variable("boat.speed_2", v));
    // Names differing only in case are the same name, and the next line shows that all kinds of
    // symbols share one set of names.
    EXPECT_FALSE(table.add_variable("Boat.Speed_2", v));
    EXPECT_FALSE(table.add_stringvar("boat.speed_2", s));
    EXPECT_TRUE(table.add_vector("w", some));

    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    EXPECT_FALSE(parser.compile("sum(empty)", expr)) << "a refused name stays unknown";
    // Lookup ignores case too. Indices start at 0, so W[1] is the second element, 2.
    ASSERT_TRUE(parser.compile("SQR(3) + BOAT.SPEED_2 + W[1]", expr)) << parser.error();
    EXPECT_EQ(expr.value(), 9 + 1 + 2);
}

TEST(MathExpression, ConstantIsCopiedVariableFollows)
{
    SymbolTable table;
    double c = 2, x = 3;
    EXPECT_TRUE(table.add_constant("c", c));
    EXPECT_TRUE(table.add_variable("x", x));
    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    ASSERT_TRUE(parser.compile("c * 10 + x", expr));
    c = 5;
    x = 4;
    // 2 * 10 + 4 = 24: the constant keeps the value it had when added, while x is read at
    // evaluation. A constant that followed its source would give 54.
    EXPECT_EQ(expr.value(), 24);
    EXPECT_FALSE(parser.compile("c := 1", expr));
    EXPECT_NE(parser.error().find("Assignment to constant: 'c'"), std::string::npos) << parser.error();
}

TEST(MathExpression, TablesAreSearchedInRegistrationOrder)
{
    SymbolTable first, second;
    double a = 1, b = 2, y = 7;
    first.add_variable("a", a);
    second.add_variable("a", b);
    second.add_variable("y", y);
    Expression expr;
    expr.register_symbol_table(first);
    expr.register_symbol_table(second);
    Parser parser;
    ASSERT_TRUE(parser.compile("a * 10 + y", expr)) << parser.error();
    // 1 * 10 + 7 = 17 shows that a comes from the first table; the second table's a would give 27.
    // y is still found there, as the first has none.
    EXPECT_EQ(expr.value(), 17);
}

TEST(MathExpression, ExpressionOutlivesItsSymbolTable)
{
    double x = 2;
    std::string s = "abc";
    std::vector<double> v{1, 2, 3};
    auto expr = std::make_unique<Expression>();
    {
        SymbolTable table;
        table.add_variable("x", x);
        table.add_stringvar("s", s);
        table.add_vector("v", v);
        // k ends with the block, which is fine for a constant because it was copied. x, s and v
        // are referred to, so they are declared outside and outlive the expression.
        double k = 100;
        table.add_constant("k", k);
        expr->register_symbol_table(table);
        Parser parser;
        ASSERT_TRUE(parser.compile("x := x + k + SQR(2) + s[] + sum(v) + pi * 0", *expr)) << parser.error();
    }
    EXPECT_EQ(expr->value(), 2 + 100 + 4 + 3 + 6);
    // The assignment in the formula wrote through to the bound variable.
    EXPECT_EQ(x, 115);
    // The other order: the table goes on after its expression is gone.
    SymbolTable table;
    table.add_variable("x", x);
    {
        Expression e;
        e.register_symbol_table(table);
        Parser parser;
        ASSERT_TRUE(parser.compile("x + 1", e));
    }
    Expression again;
    again.register_symbol_table(table);
    Parser parser;
    ASSERT_TRUE(parser.compile("x + 1", again));
    EXPECT_EQ(again.value(), 116);
}

TEST(MathExpression, BoundTextMayChangeLength)
{
    Bound b;
    b.strings["s"] = "ab";
    b.bind();
    // The expression adds the length of s to a comparison giving 1 or 0, with both ends of the
    // range included. "ab" gives 2 + 0, and "abcdefgh" gives 8 + 1.
    ASSERT_TRUE(b.compile("s[] + (s[1:2] == 'bc')")) << b.parser.error();
    EXPECT_EQ(b.expr.value(), 2);
    b.strings["s"] = "abcdefgh";
    EXPECT_EQ(b.expr.value(), 9);
    b.strings["s"].clear();
    EXPECT_EQ(b.expr.value(), 0);
}

TEST(MathExpression, EndlessLoopStopsWithNaNAndOneLogLine)
{
    double x = 0;
    SymbolTable table;
    table.add_variable("x", x);
    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    ASSERT_TRUE(parser.compile("while (1) {}", expr));
    // Capturing has to start before the evaluation that logs, and is ended before the text is
    // examined.
    testsupport::StderrCapture capture;
    EXPECT_TRUE(std::isnan(expr.value()));
    capture.restore();
    std::string log = capture.text();
    const std::string line =
        "Expression: evaluation stopped, loop iteration limit reached (1000000 per evaluation); the result is NaN: "
        "while (1) {}";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // A second search starting one past the first hit proves that the line was logged only once.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;

    // The limit counts all loops of one evaluation together, and starts
    // again at the next evaluation.
    ASSERT_TRUE(parser.compile("for (var i := 0; i < 2000; i += 1) { for (var j := 0; j < 2000; j += 1) { x += 1 } }",
                               expr));
    EXPECT_TRUE(std::isnan(expr.value()));
    // Uncounted, the nested loops would add 4000000 to x, although neither loop alone passes 2000
    // iterations at a time.
    EXPECT_LE(x, 1000000);
    // Each evaluation takes 500000 iterations, so a count carried over would reach the limit
    // during the second. Setting x to 0 first matters: otherwise the second run would stop after
    // one pass with 500001.
    ASSERT_TRUE(parser.compile("x := 0; repeat x += 1 until (x >= 500000); x", expr));
    EXPECT_EQ(expr.value(), 500000);
    EXPECT_EQ(expr.value(), 500000);
}

// A loop with a large body stops sooner: iterations count by the loop's size.
TEST(MathExpression, LargeLoopBodyStopsWithNaN)
{
    Bound b;
    b.scalars["x"] = 0;
    b.scalars["y"] = 0;
    b.bind();
    ASSERT_TRUE(b.compile("for (var i := 0; i < 1000000; i += 1) { x += 1; y := x" + repeat(" + x", 200) + " }"))
        << b.parser.error();
    testsupport::StderrCapture capture;
    EXPECT_TRUE(std::isnan(b.expr.value()));
    capture.restore();
    // x counts the finished passes. The loop must get well under way yet stop before a million,
    // and the message names the work limit rather than the iteration limit.
    EXPECT_GT(b.scalars["x"], 1000);
    EXPECT_LT(b.scalars["x"], 1000000);
    EXPECT_NE(capture.text().find("Expression: evaluation stopped, loop work limit reached"), std::string::npos)
        << capture.text();
}

TEST(MathExpression, RunawayTextStopsWithNaN)
{
    Bound b;
    b.strings["s"] = "ab";
    b.bind();
    // The text doubles with each pass, so 64 passes from 2 characters would need 2^65; evaluation
    // has to stop by 2^20.
    ASSERT_TRUE(b.compile("for (var i := 0; i < 64; i += 1) { s += s }; s[]")) << b.parser.error();
    EXPECT_TRUE(std::isnan(b.expr.value()));
    EXPECT_LE(b.strings["s"].size(), 1u << 20);
}

TEST(MathExpression, ComputedIndexOutsideReadsNaNAndWritesNothing)
{
    Bound b;
    b.scalars["i"] = 0;
    b.vectors["v"] = {1, 2, 3};
    b.bind();
    ASSERT_TRUE(b.compile("v[i] := 10 + i")) << b.parser.error();
    const double indices[] = {0, 2.9, 3, -0.5, -1, NAN, INFINITY, 1e300};
    for (double i : indices) {
        b.scalars["i"] = i;
        b.expr.value();
    }
    // Indices are cut to whole numbers: 2.9 writes 12.9 to element 2. -0.5 must not be cut to 0,
    // or element 0 would have become 9.5 after the 10 from the first index.
    EXPECT_EQ(b.vectors["v"], (std::vector<double>{10, 2, 12.9}));
    ASSERT_TRUE(b.compile("v[i]"));
    b.scalars["i"] = 3;
    EXPECT_TRUE(std::isnan(b.expr.value()));
    b.scalars["i"] = 1.7;
    EXPECT_EQ(b.expr.value(), 2);
}

TEST(MathExpression, ReturnGivesNaN)
{
    Bound b;
    b.scalars["x"] = 1;
    b.bind();
    ASSERT_TRUE(b.compile("x := 5; return [x, 'text']; x := 6")) << b.parser.error();
    // The value is NaN whatever the return list holds. Statements before the return have taken
    // effect, those after it have not, so x stays 5.
    EXPECT_TRUE(std::isnan(b.expr.value()));
    EXPECT_EQ(b.scalars["x"], 5);
}

TEST(MathExpression, VectorMemoryIsBounded)
{
    Bound b;
    b.vectors["v"].assign(1u << 20, 0.5);
    b.bind();
    ASSERT_TRUE(b.compile("sum(v + v * 2)")) << b.parser.error();
    // Each element gives 0.5 + 1 = 1.5, and the total is exactly representable, so plain equality
    // is sound.
    EXPECT_EQ(b.expr.value(), 1.5 * (1u << 20));
    // Each element-wise result is a vector of its own.
    EXPECT_FALSE(b.compile("sum(v + v + v + v + v + v)"));
    EXPECT_EQ(errorType(b.parser.error()), "Syntax Error") << b.parser.error();
    EXPECT_FALSE(b.compile("var a[3000000]; var c[3000000]; a[0]"));
    // Declared vectors count as well: the two here would hold 6000000 doubles, 48 MB, and are
    // refused at compile time.
    EXPECT_NE(b.parser.error().find("ERR044"), std::string::npos) << b.parser.error();
}

// Nodes evaluate, and may compile, on threads of the default stack size: a
// formula at the nesting limit, with operators of every level at each
// bracket, must neither overflow it when compiled nor when evaluated.
TEST(MathExpression, DeepFormulaOnADefaultThreadStack)
{
    std::string formula = "x";
    // Each pass wraps the previous text in one more bracket, giving 399 levels with a run of
    // operators of differing precedence around each.
    for (int i = 0; i < 399; ++i) {
        formula = "(" + formula + ")*x*x*x*x+x+x+x+x<x<x<x<x and x and x and x and x xor x xor x xor x xor x or x or x";
    }
    double x = 0.5;
    SymbolTable table;
    table.add_variable("x", x);
    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    bool compiled = false;
    std::string error;
    // The sanitizers' frames are several times larger.
    const size_t stack = Thread::DEFAULT_STACK_SIZE * (CORVANE_SANITIZED ? 4 : 1);
    onStack(stack, [&] {
        compiled = parser.compile(formula, expr);
        error = parser.error();
    });
    if (!compiled) {
        // Compiling may be refused for lack of stack, but only as a Parser Error. The formula is
        // then compiled on the test's own thread, so that evaluation on the small stack is still
        // tested.
        EXPECT_EQ(errorType(error), "Parser Error") << error.substr(0, 200);
        ASSERT_TRUE(parser.compile(formula, expr)) << parser.error().substr(0, 200);
    }
    double value = 0;
    onStack(stack, [&] { value = expr.value(); });
    // The outermost operator is "or" with x = 0.5, which is not zero, so the result is 1.
    EXPECT_EQ(value, 1);
    // Far too small a stack: a refusal, not a crash.
    onStack(96 * 1024, [&] {
        compiled = parser.compile(formula, expr);
        error = parser.error();
    });
    EXPECT_FALSE(compiled);
    EXPECT_NE(error.find("ERR052 - Stack of this thread exhausted"), std::string::npos) << error.substr(0, 200);
}
