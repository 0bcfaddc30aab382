/*
 * Reduces the numeric values of each message to one result per configured process. The constructor
 * reads the process list once through readList(); onInput() then gathers a message's values, sorts
 * a copy if some process needs order, calls writeResult() for each process and sends output 0 once
 * all are written. Gathered entries point at names inside the message, so they are valid only
 * during that call. Results go into the same output record for every message, which is why an
 * empty message still writes NAN and empty names over the earlier ones.
 */
#include "nodes/stats/NodeStats.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/VariableScheme.h"

#include <algorithm>
#include <cmath>

CORVANE_NODE_KIND(NodeStats, "stats");

using namespace Statistic;

namespace {

struct Default {
    Kind kind;
    const char* outName;
};
// Output names of processes without "outname" (a percentile's is its number
// followed by "%").
const Default DEFAULT_NAMES[] = {{AVERAGE, "Mean"},  {VARIANCE, "Variance"},  {STD_DEVIATION, "StdDev"},
                                 {MEAN_DEVIATION, "MeanDev"}, {MINIMUM, "Min"}, {MAXIMUM, "Max"},
                                 {MEDIAN, "Median"}, {RANGE, "Range"},        {MAX_OF_ABS, "MaxOfAbs"},
                                 {SUM, "Sum"}};

std::string defaultName(Kind kind)
{
    for (const Default& d : DEFAULT_NAMES)
        if (d.kind == kind)
            return d.outName;
    // Reached for a percentile, which has no row in the table; readList() builds its name itself.
    return "";
}

} // namespace

NodeStats::NodeStats(const Json::Value& object) : Node(object)
{
    readList(TopologyFile::at(object, "items"));
}

void NodeStats::readList(const Json::Value& list)
{
    if (!list.isArray())
        return;
    // Only its check of output names is used: the node has no per-variable scheme.
    VariableScheme names(this, {0, 0, 0});
    for (const Json::Value& entry : list) {
        ProInfo p;
        // An entry of unknown type is skipped without an error and does not count towards
        // MAX_STATS.
        if (!Statistic::fromWord(TopologyFile::member(entry, "type"), p.processType))
            continue;
        // Tested only once a further valid entry turns up, so exactly MAX_STATS processes are
        // accepted; those already stored stay in the list.
        if (m_proInfo.size() >= MAX_STATS) {
            setState(ERROR,
                     "Configuration error: Maximum number of processes is reached (max " +
                         std::to_string(MAX_STATS) + ").",
                     true);
            return;
        }
        const std::string given = TopologyFile::member(entry, "outname");
        std::string percent;
        if (p.processType == MEDIAN) {
            // A median is the 0.5 percentile, which lets writeResult() treat both kinds in one
            // branch.
            p.centile = 0.5;
        } else if (p.processType == CENTILE) {
            const std::string text = TopologyFile::member(entry, "percentile");
            long used = 0;
            bool clamped = false;
            p.centile = Statistic::percentFraction(text, used, clamped);
            // The text is kept as written, so "97.5" names the output "97.5%"; after clamping, the
            // name shows the number really used.
            percent = clamped ? std::to_string(used) : text;
            if (clamped)
                Log << getName() << ": percentile '" << text << "' is outside 0 to 100, " << int32_t(used)
                    << " is used" << std::endl;
        }
        p.outName = !given.empty() ? given : p.processType == CENTILE ? percent + "%" : defaultName(p.processType);
        names.checkOutputNames({given}, {p.outName});
        if (p.processType == MEDIAN || p.processType == CENTILE)
            m_needOrderedList = true;
        m_proInfo.push_back(p);
    }
}

void NodeStats::onInput(const NodeData* message, uint8_t, uint8_t)
{
    std::vector<Entry> values;
    values.reserve(message->size());
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    for (const auto& kv : *message) {
        const NodeDataValue& v = *kv.second;
        if (!VariableScheme::isNumeric(v))
            continue;
        values.push_back({v.isBoolean() ? double(VariableScheme::numeric(v)) : v.asDouble(), &kv.first});
        // One unit serves all the results: if values carry different units, the last one met in
        // the message wins.
        if (!v.isBoolean() && v.getUnit() != PhysicalUnit::UNSET)
            unit = v.getUnit();
    }
    // Sorted once per message, however many medians and percentiles share the list. The copy
    // leaves the entries in message order, which the tie rule for names relies on.
    if (m_needOrderedList) {
        m_sorted.clear();
        for (const Entry& e : values)
            m_sorted.push_back(e.x);
        std::sort(m_sorted.begin(), m_sorted.end());
    }
    for (const ProInfo& p : m_proInfo)
        writeResult(p, values, unit);
    // The state first: whoever sees the results sees the node working.
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
    send(&m_nodeData[0], 0);
}

// Expects m_sorted to belong to the same message when p is a median or percentile; the other kinds
// work from values alone.
void NodeStats::writeResult(const ProInfo& p, const std::vector<Entry>& values, PhysicalUnit::UNIT unit)
{
    NodeData& out = m_nodeData[0];
    const size_t n = values.size();
    double sum = 0;
    for (const Entry& e : values)
        sum += e.x;
    const double mean = n ? sum / double(n) : NAN;
    // Positions of the first smallest, largest and largest absolute values.
    size_t lo = 0, hi = 0, abs = 0;
    // Strict comparisons keep the first of equal values: for 3, -5, 5 the smallest is at 1, the
    // largest at 2 and the largest absolute value at 1. With no values the positions stay 0 and
    // must not be used as indexes.
    for (size_t i = 1; i < n; ++i) {
        if (values[i].x < values[lo].x)
            lo = i;
        if (values[i].x > values[hi].x)
            hi = i;
        if (std::fabs(values[i].x) > std::fabs(values[abs].x))
            abs = i;
    }
    auto nameOf = [&](size_t i) { return n ? *values[i].name : std::string(); };

    double r = NAN;
    switch (p.processType) {
    case AVERAGE: r = mean; break;
    case SUM: r = n ? sum : NAN; break;
    case VARIANCE:
    // Divides by n, not n - 1, as the message is the whole population: 2 and 4 have mean 3 and
    // squares adding up to 2, so the variance is 1.
    case STD_DEVIATION: {
        if (!n)
            break;
        // Around the mean: exact for a constant, and no cancellation for
        // values far from zero.
        double squares = 0;
        for (const Entry& e : values)
            squares += (e.x - mean) * (e.x - mean);
        const double var = std::max(0.0, squares / double(n));
        r = p.processType == VARIANCE ? var : std::sqrt(var);
        break;
    }
    // The mean distance from the mean: 1, 2 and 6 have mean 3 and distances 2, 1 and 3, so the
    // result is 2.
    case MEAN_DEVIATION: {
        if (!n)
            break;
        double dev = 0;
        for (const Entry& e : values)
            dev += std::fabs(e.x - mean);
        r = dev / double(n);
        break;
    }
    case MINIMUM:
        r = n ? values[lo].x : NAN;
        out[p.outName + "_name"] = nameOf(lo);
        break;
    case MAXIMUM:
        r = n ? values[hi].x : NAN;
        out[p.outName + "_name"] = nameOf(hi);
        break;
    case RANGE:
        r = n ? values[hi].x - values[lo].x : NAN;
        out[p.outName + "_nameMin"] = nameOf(lo);
        out[p.outName + "_nameMax"] = nameOf(hi);
        break;
    case MAX_OF_ABS:
        // The sign is dropped: if -5 is the largest in size, the result is 5 and the name still
        // tells which value it was.
        r = n ? std::fabs(values[abs].x) : NAN;
        out[p.outName + "_name"] = nameOf(abs);
        break;
    case MEDIAN:
    case CENTILE:
        r = Statistic::percentile(m_sorted.size(), p.centile, [this](size_t i) { return m_sorted[i]; });
        break;
    }
    NodeDataValue& result = out[p.outName];
    // The sums run in double; precision is cut to float only here.
    result = float(r);
    // A variance is in the square of the input's unit, so the input's unit would be wrong for it.
    result.setUnit(p.processType == VARIANCE ? PhysicalUnit::UNSET : unit);
}
