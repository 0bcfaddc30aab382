#pragma once
// "expression": evaluates one user formula (ExprTk language) for every
// message that reaches any input, and sends its output variables, with the
// formula's value as "result", on output 0. The formula sees constants,
// input variables taken by name from incoming messages, output variables it
// assigns, and internal variables that keep their values between passes;
// "rep" (1 until the formula changes it) silences the send while below 0.5
// in magnitude. The formula is compiled once, at construction.

#include "math_expression.h"
#include "nodes/Node.h"
#include "physical_unit_c.h"

#include <cstdint>
#include <string>
#include <vector>

class NodeExpression : public Node
{
public:
    static const uint8_t MAX_SYMBOLS = 100;
    static constexpr long MAX_VECTOR_SIZE = 1024;

    enum ExprSymbolNature { CONSTANT = 0, VARIABLE = 1, INTERNAL_VAR = 2 };
    enum ExprSymbolType { DOUBLE = 0, INTEGER = 1, BOOLEAN = 2, STRING = 3, CAN_FRAME = 4, TIME_STAMP = 5, VECTOR = 6 };

    struct ExprSymbolInfo {
        // Holds a value: an input once its name arrived or when it has an
        // initial value, every other symbol from construction.
        bool initialized = false;
        std::string alias;
        ExprSymbolNature nature = CONSTANT;
        std::string varName;
        bool dirInput = false;
        // The storage bound to the formula: numbers (time stamps in
        // microseconds), texts (CAN frames in their text form), vectors.
        double value = 0;
        std::string valueStr;
        std::vector<double> valueVector;
        ExprSymbolType type = DOUBLE;
        PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    };

    explicit NodeExpression(const Json::Value& object);
    ~NodeExpression() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

private:
    bool readSymbol(const Json::Value& element, ExprSymbolInfo& symbol);
    void registerSymbol(ExprSymbolInfo& symbol);
    void createOutput(const ExprSymbolInfo& symbol);
    static void readInput(ExprSymbolInfo& symbol, const NodeDataValue& value);
    static void writeOutput(const ExprSymbolInfo& symbol, NodeDataValue& out);

    bool m_once = false;
    bool m_stopped = false; // the last evaluation was stopped
    bool m_exportResult = true;
    uint8_t m_nbSymbols = 0;
    // The compiled formula refers to this storage: it stays at the same
    // addresses for the node's whole life, and is declared before the table
    // and the expression so that it outlives them.
    ExprSymbolInfo m_exprSymbolInfo[MAX_SYMBOLS];
    double m_repValue = 1;
    SymbolTable m_symbolTable;
    Expression m_compiledExpr;
    Parser m_parser;
};
