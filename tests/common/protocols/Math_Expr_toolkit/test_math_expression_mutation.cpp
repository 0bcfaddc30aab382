// However mangled, a formula compiles or is refused with a report, and a
// compiled one evaluates to a number in bounded time: never a crash, an
// overread, a leak or a hang. Run under the sanitizers; the fuzzer in fuzz/
// explores further.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_test_paths.h"
#include "math_expression.h"
#include "support/JsonText.h"
#include "tests/common/support/TextMutation.h"

namespace {

std::vector<std::string> seedFormulas()
{
    std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/corpus.json");
    std::stringstream text;
    text << in.rdbuf();
    Json::Value corpus = testsupport::parseJson(text.str());
    std::vector<std::string> seeds;
    for (const Json::Value& c : corpus["cases"]) {
        seeds.push_back(c["formula"].asString());
    }
    return seeds;
}

const char* const kFragments[] = {
    "(", ")", "{", "}", "[", "]", ";", ",", ":", "?", "~", "'", "\\", "/*", "*/", "//", "#", "^", "-", "+",
    ":=", "+=", "%=", "==", "<>", "&", "|", " and ", " or ", " not(", "var ", "var q[3] := {1,2,3};",
    "while (x < 3) ", "while (1) ", "for (var i := 0; i < 5; i += 1) ", "repeat ", " until (1)", "if (x) ",
    " else ", "switch { case x : 1; default : 2; }", "break", "break[x]", "continue", "return [1]", "x", "y",
    "s", "v", "v[x]", "v[]", "v[9]", "s[1:x]", "s[]", "sum(v)", "1e", ".5", "1.", "0", "-1", "1e308",
    "sqrt(", "SQR(", "pi", "inf", "\xff", "\n", "x.y", "s += s;", "v := v * 2;",
};

std::string mutate(const std::string& seed, std::mt19937& rng)
{
    std::string s = seed;
    testsupport::TextMutation m(rng);
    auto pick = [&](size_t n) { return m.pick(n); };
    int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) {
        switch (pick(6)) {
        case 0: // any byte
            m.anyByte(s);
            break;
        case 1: // a piece of the language
            s.insert(pick(s.size() + 1), kFragments[pick(sizeof kFragments / sizeof kFragments[0])]);
            break;
        case 2: // cut
            m.cut(s);
            break;
        case 3: // remove a range
            m.removeRange(s);
            break;
        case 4: // repeat a range
            if (!s.empty()) {
                size_t at = pick(s.size());
                std::string part = s.substr(at, pick(20));
                for (size_t n = pick(50); n > 0; --n) {
                    s.insert(at, part);
                }
            }
            break;
        default: // splice in a part of the formula elsewhere
            if (!s.empty()) {
                size_t at = pick(s.size());
                s.insert(pick(s.size() + 1), s.substr(at, pick(30)));
            }
            break;
        }
    }
    return s;
}

} // namespace

TEST(MathExpressionMutation, MangledFormulasCompileOrAreRefused)
{
    std::vector<std::string> seeds = seedFormulas();
    ASSERT_FALSE(seeds.empty());
    std::mt19937 rng(20261214);
    int compiled = 0, refused = 0;
    for (int n = 0; n < 6000; ++n) {
        std::string formula = mutate(seeds[n % seeds.size()], rng);
        double x = 1.5, y = -2;
        std::string s = "text";
        std::vector<double> v{1, 2, 3};
        SymbolTable table;
        table.add_variable("x", x);
        table.add_variable("y", y);
        table.add_stringvar("s", s);
        table.add_vector("v", v);
        Expression expr;
        expr.register_symbol_table(table);
        Parser parser;
        if (parser.compile(formula, expr)) {
            ++compiled;
            expr.value();
            ASSERT_EQ(v.size(), 3u) << formula;
        } else {
            ++refused;
            std::string error = parser.error();
            ASSERT_EQ(error.rfind("(00) Msg: ERR", 0), 0u) << formula << "\n" << error;
            ASSERT_EQ(error.back(), '\n') << formula;
        }
    }
    // Both outcomes are exercised, so the mutations reach the evaluation.
    EXPECT_GT(compiled, 300);
    EXPECT_GT(refused, 300);
}
