#pragma once
// User formulas: compile once, evaluate many times over variables that the
// caller owns. The language is ExprTk's (the grammar is summed up at the top
// of ExprParser.cpp). No engine type shows here; the implementation files of
// this directory hold the whole engine.

#include <string>
#include <vector>

class Expression;

// Named symbols a formula may use. Variables (doubles, strings, vectors) are
// bound by reference and read at every evaluation; constants are copied.
// The contents are shared with every Expression that registered the table,
// so tables and expressions may be destroyed in any order.
class SymbolTable
{
public:
    struct __symbol_table_t;

    // Holds the function "SQR" and the constants "pi", "epsilon" and "inf".
    SymbolTable();
    ~SymbolTable();
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // Each returns false and adds nothing when the name is not a valid
    // identifier (a letter, then letters, digits, "_" or "." not in last
    // place), is a reserved word or function, or is already defined in this
    // table (names are compared without regard to case).
    bool add_variable(const std::string& name, double& value);
    bool add_constant(const std::string& name, double& value);
    // The string's content and length may change between evaluations.
    bool add_stringvar(const std::string& name, std::string& value);
    // Refused when empty; the vector must keep its size and storage.
    bool add_vector(const std::string& name, std::vector<double>& value);

private:
    friend class Expression;
    __symbol_table_t* m_pSymbolTable;
};

// One compiled formula.
class Expression
{
public:
    struct __expression_t;

    Expression();
    ~Expression();
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    // Names are looked up in the registered tables in registration order.
    void register_symbol_table(SymbolTable& table);
    // Evaluates once; NaN until a compile succeeded, and for a formula that
    // ends in "return", that runs away (loop limit) or whose value is a text.
    double value();
    // Why the last evaluation was stopped (the loop or text limit, as the
    // log line says it); null when it completed or nothing was evaluated.
    const char* stopReason() const;

private:
    friend class Parser;
    __expression_t* m_pExpression;
};

class Parser
{
public:
    struct __parser_t;

    Parser();
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // True on success. On failure `expr` keeps the formula it held before.
    bool compile(const std::string& text, Expression& expr);
    // The errors of the last compile, one line each: "(%02d) Msg: %s,
    // Position: %02d, Type: %s, Expr: %s" and a line feed, lines after the
    // first preceded by " - "; empty when there were none.
    std::string error();

private:
    __parser_t* m_pParser;
    std::string m_current;
};
