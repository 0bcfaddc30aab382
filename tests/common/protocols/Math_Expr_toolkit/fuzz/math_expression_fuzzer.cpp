// libFuzzer entry: any text compiles to a formula or to an error report, and
// a formula evaluates to a number, without a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "math_expression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    double x = 1.5, y = -2, z = 0;
    std::string s = "text";
    std::vector<double> v{1, 2, 3};
    SymbolTable table;
    table.add_variable("x", x);
    table.add_variable("y", y);
    table.add_variable("z", z);
    table.add_stringvar("s", s);
    table.add_vector("v", v);
    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    if (parser.compile(std::string(reinterpret_cast<const char*>(data), size), expr)) {
        expr.value();
        expr.value();
    } else if (parser.error().empty()) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
