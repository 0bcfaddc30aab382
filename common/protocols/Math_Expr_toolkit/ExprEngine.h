#pragma once
// The formula engine behind Parser, SymbolTable and Expression: a lexer, a
// recursive-descent parser that builds a tree over references to the bound
// storage (folding constant parts), and the tree's evaluation. Internal to
// this directory.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mathexpr {

// Limits that keep a hostile formula from exhausting the stack, the memory or
// the evaluating thread.
constexpr int kMaxNesting = 400;            // brackets, blocks, unary and "^" chains
constexpr int kMaxNodeDepth = 10000;        // operators in a row count one level each
constexpr uint64_t kMaxLoopIterations = 1000000; // all loops of one evaluation together
// Iterations weighted by the tokens of their loop: bounds the time of a loop
// whose body is large, not only of an endless one.
constexpr uint64_t kMaxLoopWork = 50000000;
constexpr size_t kMaxStringLength = 1u << 20;
constexpr size_t kMaxTextBytesPerEvaluation = 16u << 20;
constexpr size_t kMaxVectorElements = 1u << 22; // local vectors and vector temporaries together
constexpr size_t kMaxErrors = 16;

enum class ErrorMode { Syntax, Token, Numeric, Symbol, Lexer, Helper, Parser };

struct Diagnostic {
    ErrorMode mode;
    size_t position; // character offset of the token in the formula
    std::string text; // "ERRnnn - ..."
};

using Function1 = double (*)(double);

struct Symbol {
    enum Kind { Variable, Constant, String, Vector, Function };
    Kind kind = Variable;
    double* variable = nullptr;
    double constant = 0.0;
    std::string* text = nullptr;
    std::vector<double>* vector = nullptr;
    Function1 function = nullptr;
};

// One table's symbols, keyed by lower-case name.
struct TableData {
    std::map<std::string, Symbol> symbols;
    bool add(const std::string& name, const Symbol& symbol);
    const Symbol* find(const std::string& lowerName) const;
};

// A name the user may give a symbol: a letter, then letters, digits, "_" or
// ".", not ending in "."; not a reserved word or built-in function.
bool isValidSymbolName(const std::string& name);
std::string toLower(const std::string& text);

class Program;

struct ProgramDeleter {
    void operator()(Program* p) const;
};
using ProgramPtr = std::unique_ptr<Program, ProgramDeleter>;

// Compiles `text` against `tables` (searched in order); null with at least
// one diagnostic on failure.
ProgramPtr compile(const std::string& text, const std::vector<std::shared_ptr<TableData>>& tables,
                   std::vector<Diagnostic>& errors);

// One evaluation; NaN for a formula that returned, that has a text as its
// value, or that was stopped (loop limit, text too long: `abortReason` says
// which; null otherwise).
double evaluate(Program& program, const char*& abortReason);

// The beginning of the formula's text (80 characters at most).
const std::string& source(const Program& program);

} // namespace mathexpr
