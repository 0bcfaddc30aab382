// Parser, SymbolTable and Expression over the engine of ExprEngine.h.

#include "math_expression.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "ExprEngine.h"
#include "ExprFunctions.h"
#include "application_logger/ApplicationLogger.h"

using mathexpr::Symbol;
using mathexpr::TableData;

// The shared pointer is what lets a table and the expressions that registered it work on one
// TableData. A symbol added after registration is therefore there for the next compile as well.
struct SymbolTable::__symbol_table_t {
    std::shared_ptr<TableData> data = std::make_shared<TableData>();
};

struct Expression::__expression_t {
    std::vector<std::shared_ptr<TableData>> tables;
    mathexpr::ProgramPtr program;
    // Not owned here, so it is never freed; null means there is nothing to report.
    const char* stopped = nullptr; // why the last evaluation was stopped
};

struct Parser::__parser_t {
    std::vector<mathexpr::Diagnostic> errors;
};

namespace {

bool addSymbol(SymbolTable::__symbol_table_t& table, const std::string& name, const Symbol& symbol)
{
    return table.data->add(name, symbol);
}

const char* modeName(mathexpr::ErrorMode mode)
{
    switch (mode) {
    case mathexpr::ErrorMode::Syntax: return "Syntax Error";
    case mathexpr::ErrorMode::Token: return "Token Error";
    case mathexpr::ErrorMode::Numeric: return "Numeric Error";
    case mathexpr::ErrorMode::Symbol: return "Symbol Error";
    case mathexpr::ErrorMode::Lexer: return "Lexer Error";
    case mathexpr::ErrorMode::Helper: return "Helper Error";
    case mathexpr::ErrorMode::Parser: return "Parser Error";
    }
    // Reached only by a value outside the modes listed above; the switch has no default branch.
    return "Unknown Error";
}

} // namespace

// ---------------------------------------------------------------- SymbolTable

SymbolTable::SymbolTable() : m_pSymbolTable(new __symbol_table_t)
{
    Symbol sqr;
    sqr.kind = Symbol::Function;
    sqr.function = mathexpr::sqrFunction;
    addSymbol(*m_pSymbolTable, "SQR", sqr);
    const struct {
        const char* name;
        double value;
    } constants[] = {{"pi", 3.141592653589793}, {"epsilon", 1e-10}, {"inf", std::numeric_limits<double>::infinity()}};
    for (const auto& c : constants) {
        Symbol s;
        s.kind = Symbol::Constant;
        s.constant = c.value;
        addSymbol(*m_pSymbolTable, c.name, s);
    }
}

SymbolTable::~SymbolTable() { delete m_pSymbolTable; }

bool SymbolTable::add_variable(const std::string& name, double& value)
{
    Symbol s;
    s.kind = Symbol::Variable;
    // Only the address is kept, so the caller's double must stay alive and in place for as long as
    // a compiled formula may read it.
    s.variable = &value;
    return addSymbol(*m_pSymbolTable, name, s);
}

bool SymbolTable::add_constant(const std::string& name, double& value)
{
    Symbol s;
    s.kind = Symbol::Constant;
    // Copied here: unlike a variable, the caller's double may change or go away afterwards without
    // any effect on formulas.
    s.constant = value;
    return addSymbol(*m_pSymbolTable, name, s);
}

bool SymbolTable::add_stringvar(const std::string& name, std::string& value)
{
    Symbol s;
    s.kind = Symbol::String;
    s.text = &value;
    return addSymbol(*m_pSymbolTable, name, s);
}

bool SymbolTable::add_vector(const std::string& name, std::vector<double>& value)
{
    if (value.empty()) {
        return false;
    }
    Symbol s;
    s.kind = Symbol::Vector;
    s.vector = &value;
    return addSymbol(*m_pSymbolTable, name, s);
}

// ---------------------------------------------------------------- Expression

Expression::Expression() : m_pExpression(new __expression_t) {}

// Drops this expression's share of each TableData; one that a SymbolTable or another expression
// still holds lives on.
Expression::~Expression() { delete m_pExpression; }

void Expression::register_symbol_table(SymbolTable& table)
{
    // Parser::compile() reads this list and value() does not, so a table registered after a
    // compile counts from the next compile on.
    m_pExpression->tables.push_back(table.m_pSymbolTable->data);
}

double Expression::value()
{
    // Cleared before anything else, so that stopReason() speaks of this call and not of an earlier
    // one.
    m_pExpression->stopped = nullptr;
    if (!m_pExpression->program) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // A reference to the member: what evaluate() writes through it is what stopReason() returns
    // later.
    const char*& stopped = m_pExpression->stopped;
    double v = mathexpr::evaluate(*m_pExpression->program, stopped);
    // The test is on the reason, not on the result, so a formula that completes with NaN is not
    // logged.
    if (stopped != nullptr) {
        Log << "Expression: evaluation stopped, " << stopped
            << "; the result is NaN: " << mathexpr::source(*m_pExpression->program) << std::endl;
    }
    return v;
}

const char* Expression::stopReason() const
{
    return m_pExpression->stopped;
}

// ---------------------------------------------------------------- Parser

Parser::Parser() : m_pParser(new __parser_t) {}

Parser::~Parser() { delete m_pParser; }

bool Parser::compile(const std::string& text, Expression& expr)
{
    // Kept even when the compile fails, because error() quotes the formula in each of its lines.
    m_current = text;
    m_pParser->errors.clear();
    mathexpr::ProgramPtr program = mathexpr::compile(text, expr.m_pExpression->tables, m_pParser->errors);
    if (!program) {
        return false;
    }
    // Replaces the previous program only now that the new one exists. The stop reason of the last
    // evaluation stays until value() runs again.
    expr.m_pExpression->program = std::move(program);
    return true;
}

std::string Parser::error()
{
    std::string out;
    const auto& errors = m_pParser->errors;
    for (size_t i = 0; i < errors.size(); ++i) {
        char line[1024];
        // snprintf cuts a line at 1023 characters. The formula comes last, so a long one loses its
        // own tail before the message or position suffers. Numbers are padded to two digits: a
        // first error at position 7 starts with "(00)" and shows "Position: 07".
        std::snprintf(line, sizeof line, "(%02d) Msg: %s, Position: %02d, Type: %s, Expr: %s", static_cast<int>(i),
                      errors[i].text.c_str(), static_cast<int>(errors[i].position), modeName(errors[i].mode),
                      m_current.c_str());
        if (i > 0) {
            out += " - ";
        }
        out += line;
        // Added outside the buffer, so a line that was cut still ends with a line feed.
        out += '\n';
    }
    return out;
}
