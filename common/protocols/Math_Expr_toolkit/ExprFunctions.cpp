// Built-in functions and the evaluation of the nodes that need more than a line.

#include "ExprFunctions.h"

#include <cctype>
#include <cmath>

namespace mathexpr {

namespace {

// Used by the conversions between degrees and radians.
constexpr double kPi = 3.141592653589793;
// Relative tolerance of approxEqual() for magnitudes above 1, and the width around zero within
// which fSinc() returns its limit.
constexpr double kEpsilon = 1e-10;

double fAbs(double x) { return std::fabs(x); }
double fCeil(double x) { return std::ceil(x); }
double fErf(double x) { return std::erf(x); }
double fErfc(double x) { return std::erfc(x); }
double fExp(double x) { return std::exp(x); }
// Unlike exp(x) - 1, this keeps its digits for x near zero, where the subtraction would cancel
// them; log1p does the same for log(1 + x).
double fExpm1(double x) { return std::expm1(x); }
double fFloor(double x) { return std::floor(x); }
// Truncation goes toward zero, so the fraction has the sign of x: frac(-2.25) is -0.25.
double fFrac(double x) { return x - std::trunc(x); }
double fLog(double x) { return std::log(x); }
double fLog10(double x) { return std::log10(x); }
double fLog1p(double x) { return std::log1p(x); }
double fLog2(double x) { return std::log2(x); }
// The normal distribution's cumulative value, ncdf(0) being 0.5. Using erfc rather than 1 + erf
// keeps precision for very negative x, where the sum would cancel to zero.
double fNcdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
// Tests for exact zero, so NaN gives 0 like any nonzero number.
double fNot(double x) { return x == 0.0 ? 1.0 : 0.0; }
// Half away from zero: round(-2.5) is -3.
double fRound(double x) { return x < 0.0 ? std::ceil(x - 0.5) : std::floor(x + 0.5); }
double fSgn(double x) { return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : 0.0; }
double fSqrt(double x) { return std::sqrt(x); }
double fTrunc(double x) { return std::trunc(x); }
double fSin(double x) { return std::sin(x); }
double fCos(double x) { return std::cos(x); }
double fTan(double x) { return std::tan(x); }
double fAsin(double x) { return std::asin(x); }
double fAcos(double x) { return std::acos(x); }
double fAtan(double x) { return std::atan(x); }
double fSinh(double x) { return std::sinh(x); }
double fCosh(double x) { return std::cosh(x); }
double fTanh(double x) { return std::tanh(x); }
double fAsinh(double x) { return std::asinh(x); }
double fAcosh(double x) { return std::acosh(x); }
double fAtanh(double x) { return std::atanh(x); }
double fCot(double x) { return 1.0 / std::tan(x); }
double fCsc(double x) { return 1.0 / std::sin(x); }
double fSec(double x) { return 1.0 / std::cos(x); }
// The limit 1 replaces the quotient near zero, which would be 0 / 0, a NaN, at zero itself.
double fSinc(double x) { return std::fabs(x) >= kEpsilon ? std::sin(x) / x : 1.0; }
double fDeg2Rad(double x) { return x * kPi / 180.0; }
double fRad2Deg(double x) { return x * 180.0 / kPi; }
// A right angle is 90 degrees or 100 grads, hence the factor 10 / 9; fGrad2Deg() is the inverse.
double fDeg2Grad(double x) { return x * 10.0 / 9.0; }
double fGrad2Deg(double x) { return x * 9.0 / 10.0; }

// Compares with a tolerance that grows with the larger operand but does not drop below 1e-10. For
// 1000000 and 1000000.00005 the tolerance is 1e-4, so they are equal; 1 and 1.00005 are not. NaN
// equals nothing, itself included.
bool approxEqual(double a, double b)
{
    if (a == b) {
        return true;
    }
    double scale = std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
    return std::fabs(a - b) <= scale * kEpsilon;
}

double fEqual(double a, double b) { return approxEqual(a, b) ? 1.0 : 0.0; }
double fNotEqual(double a, double b) { return approxEqual(a, b) ? 0.0 : 1.0; }
double fHypot(double a, double b) { return std::hypot(a, b); }
// Change of base, with the value first and the base second: logn(8, 2) is 3 up to rounding.
double fLogn(double x, double n) { return std::log(x) / std::log(n); }
double fPow(double x, double y) { return std::pow(x, y); }
double fAtan2(double y, double x) { return std::atan2(y, x); }
// An odd integer root of a negative number is real: root(-8, 3) is -2.
double fRoot(double x, double n)
{
    // The remainder test alone would accept 2.5, so n must also equal its truncation. Other
    // negative x fall through to pow, which gives NaN for a fractional exponent: root(-4, 2) is
    // NaN.
    if (x < 0.0 && std::fmod(n, 2.0) != 0.0 && std::trunc(n) == n) {
        return -std::pow(-x, 1.0 / n);
    }
    return std::pow(x, 1.0 / n);
}
// Rounds half away from zero at n decimals, a fraction in n being dropped. roundn(1.237, 2) scales
// to 123.7, adds 0.5, floors to 124 and returns 1.24. A negative n rounds before the decimal
// point: roundn(1234, -2) gives 1200.
double fRoundn(double x, double n)
{
    double p10 = std::pow(10.0, std::trunc(n));
    return x < 0.0 ? std::ceil(x * p10 - 0.5) / p10 : std::floor(x * p10 + 0.5) / p10;
}

// The value is the middle argument, between its bounds, and the same order holds for iclamp and
// inrange.
double fClamp(double lo, double x, double hi) { return x < lo ? lo : x > hi ? hi : x; }
// Outside the range x stays; inside it snaps to the nearer bound.
double fIclamp(double lo, double x, double hi)
{
    if (x <= lo || x >= hi) {
        return x;
    }
    // The midpoint goes to the upper bound: iclamp(0, 4, 10) is 0, but iclamp(0, 5, 10) is 10.
    return (x - lo) < (hi - x) ? lo : hi;
}
double fInrange(double lo, double x, double hi) { return lo <= x && x <= hi ? 1.0 : 0.0; }

// In the order of the language's reference.
const BuiltinFunction kBuiltins[] = {
    {"abs", 1, fAbs, nullptr, nullptr},
    {"acos", 1, fAcos, nullptr, nullptr},
    {"acosh", 1, fAcosh, nullptr, nullptr},
    {"asin", 1, fAsin, nullptr, nullptr},
    {"asinh", 1, fAsinh, nullptr, nullptr},
    {"atan", 1, fAtan, nullptr, nullptr},
    {"atan2", 2, nullptr, fAtan2, nullptr},
    {"atanh", 1, fAtanh, nullptr, nullptr},
    {"ceil", 1, fCeil, nullptr, nullptr},
    {"clamp", 3, nullptr, nullptr, fClamp},
    {"cos", 1, fCos, nullptr, nullptr},
    {"cosh", 1, fCosh, nullptr, nullptr},
    {"cot", 1, fCot, nullptr, nullptr},
    {"csc", 1, fCsc, nullptr, nullptr},
    {"deg2grad", 1, fDeg2Grad, nullptr, nullptr},
    {"deg2rad", 1, fDeg2Rad, nullptr, nullptr},
    {"equal", 2, nullptr, fEqual, nullptr},
    {"erf", 1, fErf, nullptr, nullptr},
    {"erfc", 1, fErfc, nullptr, nullptr},
    {"exp", 1, fExp, nullptr, nullptr},
    {"expm1", 1, fExpm1, nullptr, nullptr},
    {"floor", 1, fFloor, nullptr, nullptr},
    {"frac", 1, fFrac, nullptr, nullptr},
    {"grad2deg", 1, fGrad2Deg, nullptr, nullptr},
    {"hypot", 2, nullptr, fHypot, nullptr},
    {"iclamp", 3, nullptr, nullptr, fIclamp},
    {"inrange", 3, nullptr, nullptr, fInrange},
    {"log", 1, fLog, nullptr, nullptr},
    {"log10", 1, fLog10, nullptr, nullptr},
    {"log1p", 1, fLog1p, nullptr, nullptr},
    {"log2", 1, fLog2, nullptr, nullptr},
    {"logn", 2, nullptr, fLogn, nullptr},
    {"ncdf", 1, fNcdf, nullptr, nullptr},
    {"not", 1, fNot, nullptr, nullptr},
    {"not_equal", 2, nullptr, fNotEqual, nullptr},
    {"pow", 2, nullptr, fPow, nullptr},
    {"rad2deg", 1, fRad2Deg, nullptr, nullptr},
    {"root", 2, nullptr, fRoot, nullptr},
    {"round", 1, fRound, nullptr, nullptr},
    {"roundn", 2, nullptr, fRoundn, nullptr},
    {"sec", 1, fSec, nullptr, nullptr},
    {"sgn", 1, fSgn, nullptr, nullptr},
    {"sin", 1, fSin, nullptr, nullptr},
    {"sinc", 1, fSinc, nullptr, nullptr},
    {"sinh", 1, fSinh, nullptr, nullptr},
    {"sqrt", 1, fSqrt, nullptr, nullptr},
    {"tan", 1, fTan, nullptr, nullptr},
    {"tanh", 1, fTanh, nullptr, nullptr},
    {"trunc", 1, fTrunc, nullptr, nullptr},
};

// These names take a list of arguments, so they carry a kind for VarArgNode instead of an argument
// count and a function pointer.
const struct {
    const char* name;
    VarArgKind kind;
} kVarArgs[] = {
    {"avg", VarArgKind::Avg}, {"mand", VarArgKind::MAnd}, {"max", VarArgKind::Max}, {"min", VarArgKind::Min},
    {"mor", VarArgKind::MOr}, {"mul", VarArgKind::Mul},   {"sum", VarArgKind::Sum},
};

// Just the words found in neither function table. A word such as "not" is reserved through
// kBuiltins, so a function added there is reserved without an entry here.
const char* const kReservedWords[] = {"and",  "break", "case",   "continue", "default", "else",  "false",
                                      "for",  "if",    "ilike",  "in",       "like",    "nand",  "nor",
                                      "null", "or",    "repeat", "return",   "swap",    "switch", "true",
                                      "until", "var",  "while",  "xnor",     "xor"};

} // namespace

// Not listed in kBuiltins, so findBuiltin() does not lead to it.
double sqrFunction(double x) { return x * x; }

// The comparison is exact, so the caller must have lowered the name. The result points into a
// static table: it stays valid for the whole run and is not to be freed.
const BuiltinFunction* findBuiltin(const std::string& lowerName)
{
    for (const BuiltinFunction& f : kBuiltins) {
        if (lowerName == f.name) {
            return &f;
        }
    }
    return nullptr;
}

// On failure `kind` is left as it was, so it may be read after a true result and not otherwise.
bool findVarArg(const std::string& lowerName, VarArgKind& kind)
{
    for (const auto& v : kVarArgs) {
        if (lowerName == v.name) {
            kind = v.kind;
            return true;
        }
    }
    return false;
}

bool isReservedName(const std::string& lowerName)
{
    for (const char* w : kReservedWords) {
        if (lowerName == w) {
            return true;
        }
    }
    // Needed just as the output argument; the kind itself does not matter here.
    VarArgKind unused;
    return findBuiltin(lowerName) != nullptr || findVarArg(lowerName, unused);
}

// ---------------------------------------------------------------- node evaluation

double applyChainOp(ChainOp op, double x, double y)
{
    switch (op) {
    case ChainOp::Add: return x + y;
    case ChainOp::Sub: return x - y;
    case ChainOp::Mul: return x * y;
    case ChainOp::Div: return x / y;
    // The remainder takes the sign of x: -7 mod 3 is -1, not 2.
    case ChainOp::Mod: return std::fmod(x, y);
    case ChainOp::Lt: return x < y ? 1.0 : 0.0;
    case ChainOp::Le: return x <= y ? 1.0 : 0.0;
    case ChainOp::Gt: return x > y ? 1.0 : 0.0;
    case ChainOp::Ge: return x >= y ? 1.0 : 0.0;
    // Exact comparison, unlike the tolerant function equal(): 0.1 + 0.2 and 0.3 differ here.
    case ChainOp::Eq: return x == y ? 1.0 : 0.0;
    case ChainOp::Ne: return x != y ? 1.0 : 0.0;
    case ChainOp::And:
    // Both operands have been evaluated by the time they arrive, so the short-circuit form gives
    // the same result as the plain one; skipping the right operand cannot happen here.
    case ChainOp::ScAnd: return truth(x) && truth(y) ? 1.0 : 0.0;
    case ChainOp::Nand: return truth(x) && truth(y) ? 0.0 : 1.0;
    case ChainOp::Or:
    case ChainOp::ScOr: return truth(x) || truth(y) ? 1.0 : 0.0;
    case ChainOp::Nor: return truth(x) || truth(y) ? 0.0 : 1.0;
    case ChainOp::Xor: return truth(x) != truth(y) ? 1.0 : 0.0;
    case ChainOp::Xnor: return truth(x) == truth(y) ? 1.0 : 0.0;
    }
    return kNaN;
}

double applyArith(ArithOp op, double x, double y)
{
    switch (op) {
    case ArithOp::Add: return x + y;
    case ArithOp::Sub: return x - y;
    case ArithOp::Mul: return x * y;
    case ArithOp::Div: return x / y;
    case ArithOp::Mod: return std::fmod(x, y);
    case ArithOp::Pow: return std::pow(x, y);
    }
    return kNaN;
}

// mand and mor stop at the first argument that decides the result, so the later ones are not
// evaluated and their side effects do not occur. The other kinds evaluate every argument from left
// to right and need at least one, as the first seeds the accumulator.
double VarArgNode::eval(Ctx& c)
{
    switch (kind) {
    case VarArgKind::MAnd:
        for (auto& a : args) {
            if (!truth(a->eval(c))) {
                return 0.0;
            }
        }
        return 1.0;
    case VarArgKind::MOr:
        for (auto& a : args) {
            if (truth(a->eval(c))) {
                return 1.0;
            }
        }
        return 0.0;
    default:
        break;
    }
    double acc = args[0]->eval(c);
    for (size_t i = 1; i < args.size(); ++i) {
        double v = args[i]->eval(c);
        switch (kind) {
        case VarArgKind::Sum:
        case VarArgKind::Avg: acc += v; break;
        case VarArgKind::Mul: acc *= v; break;
        case VarArgKind::Min: acc = v < acc ? v : acc; break;
        case VarArgKind::Max: acc = v > acc ? v : acc; break;
        default: break;
        }
    }
    // Avg was accumulated as a sum and is divided once here: 2, 4 and 9 give 15 / 3 = 5.
    return kind == VarArgKind::Avg ? acc / static_cast<double>(args.size()) : acc;
}

double VectorReduceNode::eval(Ctx& c)
{
    VecRef r = v->ref(c);
    // An empty vector has no first element to seed the accumulator, so the result is NaN for each
    // kind, sum included.
    if (r.n == 0) {
        return kNaN;
    }
    double acc = r.p[0];
    for (size_t i = 1; i < r.n; ++i) {
        double x = r.p[i];
        switch (kind) {
        case ReduceKind::Sum:
        case ReduceKind::Avg: acc += x; break;
        case ReduceKind::Mul: acc *= x; break;
        case ReduceKind::Min: acc = x < acc ? x : acc; break;
        case ReduceKind::Max: acc = x > acc ? x : acc; break;
        }
    }
    return kind == ReduceKind::Avg ? acc / static_cast<double>(r.n) : acc;
}

// Combines two operands element by element into the node's own buffer, repeating a scalar for
// every element. The result is as long as the shortest of the buffer and the vector operands:
// lengths 5 and 3 give 3. The returned view points into that buffer, so evaluating this node again
// overwrites it.
VecRef VectorArithNode::ref(Ctx& c)
{
    VecRef x{nullptr, 0}, y{nullptr, 0};
    double sx = 0.0, sy = 0.0;
    size_t n = buffer.size();
    if (a->type == VType::Vector) {
        x = static_cast<VectorNode*>(a.get())->ref(c);
        n = std::min(n, x.n);
    } else {
        sx = a->eval(c);
    }
    if (b->type == VType::Vector) {
        y = static_cast<VectorNode*>(b.get())->ref(c);
        n = std::min(n, y.n);
    } else {
        sy = b->eval(c);
    }
    for (size_t i = 0; i < n; ++i) {
        // A null pointer marks a scalar operand, whose value was evaluated once before the loop.
        buffer[i] = applyArith(op, x.p ? x.p[i] : sx, y.p ? y.p[i] : sy);
    }
    return {buffer.data(), n};
}

VecRef VectorAssignNode::ref(Ctx& c)
{
    std::vector<double>& t = *target;
    if (rhs->type == VType::Vector) {
        VecRef r = static_cast<VectorNode*>(rhs.get())->ref(c);
        // Elements of the target beyond the shorter length keep their values: with 5 elements
        // assigned from 3, the last two are unchanged.
        size_t n = std::min(r.n, t.size());
        if (r.p == t.data()) {
            for (size_t i = 0; i < n; ++i) {
                t[i] = applyAssign(op, t[i], t[i]);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                t[i] = applyAssign(op, t[i], r.p[i]);
            }
        }
    } else {
        // Evaluated once, before any element changes, so all elements receive the same value even
        // if the expression reads the target.
        double v = rhs->eval(c);
        for (double& e : t) {
            e = applyAssign(op, e, v);
        }
    }
    // The view is the target's whole storage, not just the part written, so an enclosing node
    // reads the new values directly.
    return {t.data(), t.size()};
}

// Both bounds are inclusive and an absent one means the corresponding end of the text. From 1 to 3
// in "abcdef" takes 3 - 1 + 1 = 3 characters, "bcd". Bounds that elementIndex() refuses or that
// are reversed give an empty text, not an error.
std::string RangeNode::text(Ctx& c)
{
    std::string src = s->text(c);
    double r0 = from ? from->eval(c) : 0.0;
    // The size becomes a double before the subtraction: for an empty text this gives -1, where
    // unsigned arithmetic would wrap to a huge index.
    double r1 = to ? to->eval(c) : static_cast<double>(src.size()) - 1.0;
    size_t i0, i1;
    if (elementIndex(r0, src.size(), i0) && elementIndex(r1, src.size(), i1) && i0 <= i1) {
        return src.substr(i0, i1 - i0 + 1);
    }
    return std::string();
}

namespace {

char fold(char c, bool ignoreCase)
{
    // tolower() is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the unsigned cast.
    return ignoreCase ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
}

} // namespace

// "*" matches any run of characters, "?" any one; linear backtracking on the
// last "*" keeps it O(n * m).
bool wildcardMatch(const std::string& pattern, const std::string& text, bool ignoreCase)
{
    // `star` is the position of the last "*" met in the pattern, npos before the first; `mark` is
    // where the text it covers currently ends.
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p], ignoreCase) == fold(text[t], ignoreCase))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            // On a mismatch the last "*" takes one more character and matching resumes behind it.
            // For "a*c" and "abcac", the "c" at 2 matches too early, so the "*" grows until the
            // final "c" ends both.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // The text is used up; "*" left in the pattern can still match nothing, while any other
    // remaining character makes the match fail.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

double TextCompareNode::eval(Ctx& c)
{
    std::string x = a->text(c);
    std::string y = b->text(c);
    bool r = false;
    switch (op) {
    // Ordering goes by character code and depends on case: "Z" comes before "a".
    case TextOp::Lt: r = x < y; break;
    case TextOp::Le: r = x <= y; break;
    case TextOp::Gt: r = x > y; break;
    case TextOp::Ge: r = x >= y; break;
    case TextOp::Eq: r = x == y; break;
    case TextOp::Ne: r = x != y; break;
    // Looks for the left text within the right one; an empty left text is found in every text.
    case TextOp::In: r = y.find(x) != std::string::npos; break;
    // The right operand is the pattern, so the two change places in the call.
    case TextOp::Like: r = wildcardMatch(y, x, false); break;
    case TextOp::ILike: r = wildcardMatch(y, x, true); break;
    }
    return r ? 1.0 : 0.0;
}

} // namespace mathexpr
