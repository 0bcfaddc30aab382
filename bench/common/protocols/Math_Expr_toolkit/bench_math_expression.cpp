// Evaluations per second of a transducer-style formula over four bound
// variables (an interrogator evaluates one per transducer per scan), and of
// a formula with a loop, on one core.
#include "math_expression.h"

#include <benchmark/benchmark.h>

namespace {

const char* const POLYNOMIAL = "a*x^2 + b*x + c - sqrt(abs(y)) / (1 + z)";

// The six variables of POLYNOMIAL, bound by reference in one table.
struct PolynomialVariables {
    double a = 1.5, b = -2.25, c = 0.125, x = 3.5, y = -9.61, z = 0.3;
    SymbolTable table;
    PolynomialVariables()
    {
        table.add_variable("a", a);
        table.add_variable("b", b);
        table.add_variable("c", c);
        table.add_variable("x", x);
        table.add_variable("y", y);
        table.add_variable("z", z);
    }
};

void BM_EvaluatePolynomial(benchmark::State& state)
{
    PolynomialVariables v;
    Expression expr;
    expr.register_symbol_table(v.table);
    Parser parser;
    if (!parser.compile(POLYNOMIAL, expr)) {
        state.SkipWithError(parser.error().c_str());
        return;
    }
    for (auto _ : state) {
        v.x += 1e-9; // a new reading each time
        benchmark::DoNotOptimize(expr.value());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateLoop(benchmark::State& state)
{
    double x = 2;
    SymbolTable table;
    table.add_variable("x", x);
    Expression expr;
    expr.register_symbol_table(table);
    Parser parser;
    if (!parser.compile("var s := 0; for (var i := 0; i < 100; i += 1) { s += i * x; }; s", expr)) {
        state.SkipWithError(parser.error().c_str());
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(expr.value());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}

void BM_Compile(benchmark::State& state)
{
    PolynomialVariables v;
    Expression expr;
    expr.register_symbol_table(v.table);
    Parser parser;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.compile(POLYNOMIAL, expr));
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_EvaluatePolynomial);
BENCHMARK(BM_EvaluateLoop);
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);
