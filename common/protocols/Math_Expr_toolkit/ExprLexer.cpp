/*
 * Turns formula text into a checked token list in passes over one vector. A raw scan drops blanks
 * and comments and stops at its first error. The next pass inserts the "*" that juxtaposition
 * implies, and the remaining ones convert number texts, match brackets and look at neighbouring
 * tokens, each adding its own errors. Insertion must come before the neighbour check, which would
 * otherwise judge pairs that are about to be separated by a "*".
 */
#include "ExprLexer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mathexpr {

namespace {

// Words that join or end operands: no implicit multiplication before them.
const char* const kOperatorWords[] = {"and", "or", "xor", "nand", "nor", "xnor", "in", "like", "ilike",
                                      "else", "until", "case", "default"};

// Words whose bracket holds a condition, not a factor: "if (c) (x)" is no product.
const char* const kConditionWords[] = {"if", "while", "for", "switch", "until"};

// Multi-character punctuation first, so the longest match wins.
const char* const kPunctuation[] = {":=", "+=", "-=", "*=", "/=", "%=", "==", "!=", "<>", "<=", ">=",
                                    "+",  "-",  "*",  "/",  "%",  "^",  "=",  "<",  ">",  "&",  "|",
                                    "(",  ")",  "[",  "]",  "{",  "}",  ",",  ";",  ":",  "?",  "~"};

// Operators that need an operand on each side.
const char* const kBinaryOperators[] = {":=", "+=", "-=", "*=", "/=", "%=", "==", "!=", "<>", "<=", ">=",
                                        "*",  "/",  "%",  "^",  "=",  "<",  ">",  "&",  "|"};

bool inList(const std::string& word, const char* const* list, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (word == list[i]) {
            return true;
        }
    }
    return false;
}

// Deduces the length from the array, so a word added to a table above needs no count updated by
// hand.
template <size_t N>
bool inList(const std::string& word, const char* const (&list)[N])
{
    return inList(word, list, N);
}

bool isBinaryOperator(const Token& t) { return t.kind == Token::Punct && inList(t.text, kBinaryOperators); }

// Symbols don't count, since a keyword may stand directly before a value, as in "return 2".
bool isOperand(const Token& t) { return t.kind == Token::Number || t.kind == Token::String; }

std::string shown(char c)
{
    if (std::isprint(static_cast<unsigned char>(c))) {
        return std::string(1, c);
    }
    char buf[8];
    // The inner cast to unsigned char stops a negative char from being sign-extended: byte E9
    // prints as \xE9, not as \xFFFFFFE9.
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return buf;
}

// The <cctype> functions are undefined for negative values, hence the cast. An underscore or a
// point can continue a name but not begin one.
bool isSymbolStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isSymbolChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Scans the raw tokens; numbers keep their text and are converted later.
bool scan(const std::string& s, std::vector<Token>& out, std::vector<Diagnostic>& errors)
{
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // The newline itself is left in place and skipped as white space on the next turn.
        if (c == '#' || (c == '/' && i + 1 < n && s[i + 1] == '/')) {
            while (i < n && s[i] != '\n') {
                ++i;
            }
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            if (end == std::string::npos) {
                addError(errors, ErrorMode::Lexer, 3, i, "Unterminated comment");
                return false;
            }
            i = end + 2;
            continue;
        }
        Token t;
        t.position = i;
        if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(s[i + 1]))) {
            size_t j = i;
            // Takes every point it meets, so "1.2.3" stays one token and is reported as one bad
            // number instead of being split into two.
            while (j < n && (isDigit(s[j]) || s[j] == '.')) {
                ++j;
            }
            // The "e" belongs to the number only when a digit or a sign follows. "2e3" is one
            // token, but in "2exp(x)" the scan stops after "2", and the name that follows becomes
            // a factor: 2*exp(x).
            if (j < n && (s[j] == 'e' || s[j] == 'E')) {
                size_t k = j + 1;
                if (k < n && (s[k] == '+' || s[k] == '-')) {
                    ++k;
                }
                if (k < n && isDigit(s[k])) {
                    while (k < n && isDigit(s[k])) {
                        ++k;
                    }
                    j = k;
                } else if (k > j + 1) {
                    j = k; // "1e+" : a broken exponent, refused as a number
                }
            }
            t.kind = Token::Number;
            t.text = s.substr(i, j - i);
            i = j;
        } else if (isSymbolStart(c)) {
            size_t j = i + 1;
            while (j < n && isSymbolChar(s[j])) {
                ++j;
            }
            // Ends at the latest on the first character, which is a letter, so the name is never
            // empty.
            while (s[j - 1] == '.') {
                --j; // a name never ends with a point
            }
            t.kind = Token::Symbol;
            t.text = s.substr(i, j - i);
            i = j;
        } else if (c == '\'') {
            size_t j = i + 1;
            std::string value;
            bool closed = false;
            while (j < n) {
                char d = s[j];
                if (d == '\\' && j + 1 < n) {
                    char e = s[j + 1];
                    value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    j += 2;
                    continue;
                }
                if (d == '\'') {
                    closed = true;
                    break;
                }
                value += d;
                ++j;
            }
            if (!closed) {
                addError(errors, ErrorMode::Lexer, 2, i, "Unterminated string");
                return false;
            }
            t.kind = Token::String;
            t.text = std::move(value);
            i = j + 1;
        } else {
            bool found = false;
            for (const char* p : kPunctuation) {
                size_t len = std::strlen(p);
                // compare() clamps the length at the end of the text, so a two-character entry
                // simply fails to match when one character is left.
                if (s.compare(i, len, p) == 0) {
                    t.kind = Token::Punct;
                    t.text = p;
                    i += len;
                    found = true;
                    break;
                }
            }
            if (!found) {
                addError(errors, ErrorMode::Lexer, 1, i, "Invalid character '" + shown(c) + "'");
                return false;
            }
        }
        out.push_back(std::move(t));
    }
    return true;
}

// "2x", "3(x+1)", "(a)(b)", "(x+1)y", "(x)2" are products.
void insertMultiplications(std::vector<Token>& tokens)
{
    std::vector<Token> out;
    out.reserve(tokens.size() + tokens.size() / 4);
    // For each open "(": does it hold the condition of a control word?
    std::vector<bool> conditionBrackets;
    // True only while handling the token right after a condition's closing bracket; it is cleared
    // again for each token.
    bool closedCondition = false;
    for (Token& t : tokens) {
        if (!out.empty()) {
            const Token& prev = out.back();
            // A symbol is not counted as a factor here, because "f(" has to stay a call.
            bool afterFactor = prev.kind == Token::Number || (prev.kind == Token::Punct && prev.text == ")" && !closedCondition);
            // A number is a factor only after punctuation, that is after ")". "2 3" gets no star
            // and is left for the sequence check to refuse.
            bool factorFollows = (t.kind == Token::Symbol && !isOperatorWord(toLower(t.text))) ||
                                 (t.kind == Token::Punct && t.text == "(") ||
                                 (t.kind == Token::Number && prev.kind == Token::Punct);
            if (afterFactor && factorFollows) {
                Token star;
                star.kind = Token::Punct;
                star.text = "*";
                // The inserted star has no place in the text, so it borrows the position of the
                // factor after it for error messages.
                star.position = t.position;
                out.push_back(star);
            }
        }
        closedCondition = false;
        if (t.kind == Token::Punct && t.text == "(") {
            // Looks at the last output token. In "if ((a)(b)) (x)" the outer bracket is marked as
            // a condition and the inner ones aren't, so a*b is formed but nothing is inserted
            // before "(x)".
            bool condition = !out.empty() && out.back().kind == Token::Symbol &&
                             inList(toLower(out.back().text), kConditionWords);
            conditionBrackets.push_back(condition);
        } else if (t.kind == Token::Punct && t.text == ")" && !conditionBrackets.empty()) {
            closedCondition = conditionBrackets.back();
            conditionBrackets.pop_back();
        }
        out.push_back(std::move(t));
    }
    tokens.swap(out);
}

char closing(const std::string& open) { return open == "(" ? ')' : open == "[" ? ']' : '}'; }

bool checkBrackets(const std::vector<Token>& tokens, std::vector<Diagnostic>& errors)
{
    // Holds pointers into `tokens`, which stay valid because the vector isn't changed during the
    // check.
    std::vector<const Token*> open;
    for (const Token& t : tokens) {
        if (t.kind != Token::Punct) {
            continue;
        }
        if (t.text == "(" || t.text == "[" || t.text == "{") {
            open.push_back(&t);
        } else if (t.text == ")" || t.text == "]" || t.text == "}") {
            // The innermost open bracket must be the one closed: "([)]" fails at ")", since "]"
            // was expected.
            if (open.empty() || closing(open.back()->text) != t.text[0]) {
                addError(errors, ErrorMode::Token, 20, t.position, "Mismatched brackets: '" + t.text + "'");
                return false;
            }
            open.pop_back();
        }
    }
    if (!open.empty()) {
        // Reports the innermost bracket still open, not the first one.
        addError(errors, ErrorMode::Token, 21, open.back()->position,
                 "Missing closing bracket for '" + open.back()->text + "'");
        return false;
    }
    return true;
}

bool checkSequences(const std::vector<Token>& tokens, std::vector<Diagnostic>& errors)
{
    bool ok = true;
    for (size_t k = 1; k < tokens.size() && errors.size() < kMaxErrors; ++k) {
        const Token& a = tokens[k - 1];
        const Token& b = tokens[k];
        bool bad = (isOperand(a) && isOperand(b)) ||
                   (isBinaryOperator(a) && isBinaryOperator(b));
        if (bad) {
            std::string left = a.kind == Token::String ? "'" + a.text + "'" : a.text;
            std::string right = b.kind == Token::String ? "'" + b.text + "'" : b.text;
            addError(errors, ErrorMode::Token, 22, b.position,
                     "Invalid sequence of tokens: [" + left + "] and [" + right + "]");
            ok = false;
        }
    }
    return ok;
}

bool convertNumbers(std::vector<Token>& tokens, std::vector<Diagnostic>& errors)
{
    bool ok = true;
    for (Token& t : tokens) {
        if (t.kind != Token::Number) {
            continue;
        }
        const char* begin = t.text.c_str();
        char* end = nullptr;
        t.number = std::strtod(begin, &end);
        // strtod stops at the first character it can't use, so a leftover tail marks the number as
        // bad: "1e+" is read as 1 with "e+" remaining.
        if (end != begin + t.text.size() || t.text.find_first_of("xXpP") != std::string::npos ||
            std::count(t.text.begin(), t.text.end(), '.') > 1) {
            if (errors.size() < kMaxErrors) {
                addError(errors, ErrorMode::Numeric, 10, t.position, "Invalid number: '" + t.text + "'");
            }
            // Set even when the error list is full, so a bad number still fails the formula
            // without a message of its own.
            ok = false;
        }
    }
    return ok;
}

} // namespace

bool isOperatorWord(const std::string& lowerName) { return inList(lowerName, kOperatorWords); }

void addError(std::vector<Diagnostic>& errors, ErrorMode mode, int code, size_t position, const std::string& text)
{
    // Codes are padded to three digits: 3 gives "ERR003 - ".
    char head[16];
    std::snprintf(head, sizeof head, "ERR%03d - ", code);
    errors.push_back({mode, position, head + text});
}

bool tokenize(const std::string& text, std::vector<Token>& tokens, std::vector<Diagnostic>& errors)
{
    tokens.clear();
    // On this path the tokens scanned so far remain in the vector, without an End token.
    if (!scan(text, tokens, errors)) {
        return false;
    }
    insertMultiplications(tokens);
    bool ok = convertNumbers(tokens, errors);
    // The call stands left of && so that it runs even after an earlier failure; swapping the
    // operands would hide later errors from the user.
    ok = checkBrackets(tokens, errors) && ok;
    ok = checkSequences(tokens, errors) && ok;
    // Added after the checks, so they see only real tokens. Its position is one past the last
    // character, which lets an error at the end of the formula point there.
    Token end;
    end.kind = Token::End;
    end.position = text.size();
    tokens.push_back(end);
    return ok;
}

} // namespace mathexpr
