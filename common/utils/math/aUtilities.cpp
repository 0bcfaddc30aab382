/*
 * Small helpers that take values and return values: component-wise point arithmetic, two ways to
 * cut a text into a list, and a median. No state is kept between calls. The median sorts its own
 * copy, so the caller's samples keep their order.
 */
#include "utils/math/aUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace aUtilities {

XYZPoint xyzSum(XYZPoint a, XYZPoint b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
XYZPoint xyzDiff(XYZPoint a, XYZPoint b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
XYZPoint xyzMultScalar(XYZPoint v, float val) { return {v.x * val, v.y * val, v.z * val}; }
XYZPoint xyzMult(XYZPoint v, XYZPoint f) { return {v.x * f.x, v.y * f.y, v.z * f.z}; }

// The order of the operands sets the sign: (1,0,0) with (0,1,0) gives (0,0,1), swapped it gives
// (0,0,-1).
XYZPoint xyzCrossProduct(XYZPoint a, XYZPoint b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

std::vector<std::string> split(const std::string& str, char delim)
{
    std::vector<std::string> fields;
    if (str.empty())
        return fields;
    size_t start = 0;
    for (;;) {
        size_t end = str.find(delim, start);
        if (end == std::string::npos) {
            fields.push_back(str.substr(start));
            break;
        }
        fields.push_back(str.substr(start, end - start));
        // After a delimiter at the very end, start equals the size, which find and substr both
        // accept: the last field is then empty.
        start = end + 1;
    }
    return fields;
}

std::vector<std::string> bracketedStr2strList(std::string str, char start, char /*stop*/)
{
    std::vector<std::string> list;
    size_t pos = 0;
    for (;;) {
        size_t open = str.find(start, pos);
        if (open == std::string::npos)
            break;
        // A second `start` inside a group is plain text: "{a{b}" gives "a{b".
        size_t close = str.find('}', open + 1);
        if (close == std::string::npos)
            break;
        list.push_back(str.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return list;
}

StatVal GetStatMedian(std::vector<float> values)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (values.empty())
        return {nan, 0};
    if (values.size() == 1)
        return {values[0], 1};
    // NaN has to go before the sort, since it breaks the ordering that std::sort relies on.
    values.erase(std::remove_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }), values.end());
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0)
        return {nan, 0};
    if (n % 2)
        return {values[n / 2], int(n)};
    // For 4, NaN, 1, 3, 2 the sorted rest is 1, 2, 3, 4: the result is (2 + 3) / 2 = 2.5 with
    // count 4.
    return {(values[n / 2 - 1] + values[n / 2]) * 0.5f, int(n)};
}

} // namespace aUtilities
