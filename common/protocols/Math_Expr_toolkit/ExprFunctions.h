#pragma once
// The language's built-in functions and reserved words.

#include <string>

#include "ExprNodes.h"

namespace mathexpr {

struct BuiltinFunction {
    const char* name;
    int arity; // 1, 2 or 3
    Function1 f1;
    Function2 f2;
    Function3 f3;
};

// Null when `lowerName` is no fixed-arity built-in.
const BuiltinFunction* findBuiltin(const std::string& lowerName);
// sum, avg, min, max, mul, mand, mor.
bool findVarArg(const std::string& lowerName, VarArgKind& kind);
// Keywords and function names: never a symbol's name.
bool isReservedName(const std::string& lowerName);

double sqrFunction(double x);

} // namespace mathexpr
