#pragma once
// Tokens of a formula, after the implicit multiplications are inserted and
// the brackets, sequences and numbers are checked.

#include <string>
#include <vector>

#include "ExprEngine.h"

namespace mathexpr {

struct Token {
    enum Kind { Number, Symbol, String, Punct, End };
    Kind kind = End;
    std::string text; // symbol as written, punctuation, decoded string, number text
    double number = 0.0;
    size_t position = 0;
};

// Appends "ERRnnn - text" with the mode and position to `errors`.
void addError(std::vector<Diagnostic>& errors, ErrorMode mode, int code, size_t position, const std::string& text);

// Splits `text` into tokens ending with one End token; false (with errors)
// on a bad character, an open string or comment, a bad number, unbalanced
// brackets or an invalid sequence of tokens.
bool tokenize(const std::string& text, std::vector<Token>& tokens, std::vector<Diagnostic>& errors);

// A reserved word that acts as an operator or clause keyword (and, or, else...).
bool isOperatorWord(const std::string& lowerName);

} // namespace mathexpr
