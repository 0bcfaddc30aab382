#include "nodes/movingmean/MovingWindow.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

using namespace Statistic;

namespace {

typedef std::pair<double, uint64_t> Key; // value, sample number (ties apart)

// Each node of the tree knows how many values its subtree holds and their
// sum, remade from its children at every change (no drift): the count and
// the sum of the values below any value come in log time.
template <class NodeCItr, class NodeItr, class CmpFn, class Alloc>
struct SumUpdate {
    typedef std::pair<size_t, double> metadata_type;

    void operator()(NodeItr it, NodeCItr end) const
    {
        metadata_type m(1, (**it).first);
        for (NodeItr child : {it.get_l_child(), it.get_r_child()}) {
            if (child != end) {
                m.first += child.get_metadata().first;
                m.second += child.get_metadata().second;
            }
        }
        const_cast<metadata_type&>(it.get_metadata()) = m;
    }

    // Count and sum of the keys below `key`.
    metadata_type below(const Key& key) const
    {
        metadata_type m(0, 0.0);
        NodeCItr it = node_begin();
        const NodeCItr end = node_end();
        while (it != end) {
            NodeCItr left = it.get_l_child();
            if (CmpFn()(**it, key)) {
                if (left != end) {
                    m.first += left.get_metadata().first;
                    m.second += left.get_metadata().second;
                }
                ++m.first;
                m.second += (**it).first;
                it = it.get_r_child();
            } else {
                it = left;
            }
        }
        return m;
    }
    metadata_type all() const
    {
        const NodeCItr root = node_begin();
        return root == node_end() ? metadata_type(0, 0.0) : root.get_metadata();
    }

    virtual NodeCItr node_begin() const = 0;
    virtual NodeCItr node_end() const = 0;
    virtual ~SumUpdate() = default;
};

} // namespace

// The window's values in ascending order: each node knows the size of its
// subtree (median, percentile: a rank is found in log time), or the size and
// sum of its subtree (mean deviation: the values below the mean are summed in
// log time).
struct MovingWindow::Ordered {
    __gnu_pbds::tree<Key, __gnu_pbds::null_type, std::less<Key>, __gnu_pbds::rb_tree_tag,
                     __gnu_pbds::tree_order_statistics_node_update>
        ranks;
    __gnu_pbds::tree<Key, __gnu_pbds::null_type, std::less<Key>, __gnu_pbds::rb_tree_tag, SumUpdate> sums;
    void insert(Kind kind, const Key& k)
    {
        if (kind == MEAN_DEVIATION)
            sums.insert(k);
        else
            ranks.insert(k);
    }
    void erase(Kind kind, const Key& k)
    {
        if (kind == MEAN_DEVIATION)
            sums.erase(k);
        else
            ranks.erase(k);
    }
};

namespace {

// Up to this many samples the spread is computed from the samples
// themselves: exact for a few equal values, where the difference of two
// running sums would leave a rounding error as the spread.
constexpr size_t SMALL_WINDOW = 8;

} // namespace

MovingWindow::MovingWindow(Kind kind, double fraction) : m_kind(kind), m_fraction(fraction)
{
    if (kind == MEDIAN || kind == CENTILE || kind == MEAN_DEVIATION)
        m_ordered.reset(new Ordered);
}

MovingWindow::~MovingWindow() = default;

uint64_t MovingWindow::windowMs(double seconds)
{
    const double ms = seconds * 1000.0;
    if (!(ms > 0))
        return 0;
    if (ms >= 1.8e19)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(ms);
}

double MovingWindow::unwrap(double v, double newest)
{
    if (!std::isfinite(v) || !std::isfinite(newest))
        return v;
    // The same turns as adding 360 while v is more than 180 below the newest
    // sample, then taking 360 away while it is more than 180 above, computed
    // at once so that a far value costs no loop.
    const double d = v - newest;
    if (d < -180.0)
        return v + 360.0 * std::ceil((-180.0 - d) / 360.0);
    if (d > 180.0)
        return v - 360.0 * std::ceil((d - 180.0) / 360.0);
    return v;
}

bool MovingWindow::usesSums() const
{
    return m_kind == AVERAGE || m_kind == VARIANCE || m_kind == STD_DEVIATION || m_kind == MEAN_DEVIATION;
}

void MovingWindow::addToSums(double u)
{
    if (u == INFINITY) {
        ++m_positiveInf;
        return;
    }
    if (u == -INFINITY) {
        ++m_negativeInf;
        return;
    }
    if (m_finite == 0) {
        m_ref = u;
        m_sum = m_sumSquares = 0;
        m_removedSinceRebase = 0;
    }
    const double d = u - m_ref;
    m_sum += d;
    m_sumSquares += d * d;
    ++m_finite;
}

void MovingWindow::removeFromSums(double u)
{
    if (u == INFINITY) {
        --m_positiveInf;
        return;
    }
    if (u == -INFINITY) {
        --m_negativeInf;
        return;
    }
    const double d = u - m_ref;
    m_sum -= d;
    m_sumSquares -= d * d;
    --m_finite;
    // Once as many samples have left as the window holds, the sums are made
    // again from the samples around their mean: what rounding added and took
    // away is dropped, and a drifting signal stays close to its reference.
    if (++m_removedSinceRebase >= m_finite)
        rebase();
}

void MovingWindow::rebase()
{
    m_removedSinceRebase = 0;
    if (m_finite == 0) {
        m_sum = m_sumSquares = 0;
        return;
    }
    m_ref += m_sum / double(m_finite);
    m_sum = m_sumSquares = 0;
    for (const Sample& s : m_samples) {
        if (std::isinf(s.u))
            continue;
        const double d = s.u - m_ref;
        m_sum += d;
        m_sumSquares += d * d;
    }
}

void MovingWindow::pushCandidate(std::deque<Candidate>& q, uint64_t seq, double v, bool keepLarger)
{
    // A candidate that the new sample outlives and beats (or equals) can no
    // longer be the extreme.
    while (!q.empty() && (keepLarger ? q.back().v <= v : q.back().v >= v))
        q.pop_back();
    q.push_back({seq, v});
}

void MovingWindow::dropCandidate(std::deque<Candidate>& q, uint64_t seq)
{
    if (!q.empty() && q.front().seq == seq)
        q.pop_front();
}

void MovingWindow::add(uint64_t ms, double u)
{
    const uint64_t seq = m_nextSeq++;
    m_samples.push_back({ms, u, seq});
    switch (m_kind) {
    case AVERAGE:
    case VARIANCE:
    case STD_DEVIATION: addToSums(u); break;
    case MEAN_DEVIATION:
        addToSums(u);
        m_ordered->insert(m_kind, {u, seq});
        break;
    case MINIMUM: pushCandidate(m_minQueue, seq, u, false); break;
    case MAXIMUM: pushCandidate(m_maxQueue, seq, u, true); break;
    case RANGE:
        pushCandidate(m_minQueue, seq, u, false);
        pushCandidate(m_maxQueue, seq, u, true);
        break;
    case MAX_OF_ABS: pushCandidate(m_maxQueue, seq, std::fabs(u), true); break;
    case MEDIAN:
    case CENTILE: m_ordered->insert(m_kind, {u, seq}); break;
    case SUM: break;
    }
}

void MovingWindow::expire(uint64_t nowMs, uint64_t windowMs)
{
    while (m_samples.size() > 1) {
        const Sample oldest = m_samples.front();
        if (!leftWindow(oldest.ms, nowMs, windowMs))
            break;
        // Out of the samples first: the sums may be remade from those left.
        m_samples.pop_front();
        if (usesSums())
            removeFromSums(oldest.u);
        dropCandidate(m_minQueue, oldest.seq);
        dropCandidate(m_maxQueue, oldest.seq);
        if (m_ordered)
            m_ordered->erase(m_kind, {oldest.u, oldest.seq});
    }
}

double MovingWindow::mean() const
{
    if (m_positiveInf && m_negativeInf)
        return NAN;
    if (m_positiveInf)
        return INFINITY;
    if (m_negativeInf)
        return -INFINITY;
    if (m_finite == 0)
        return NAN;
    return m_ref + m_sum / double(m_finite);
}

double MovingWindow::variance() const
{
    if (m_positiveInf || m_negativeInf || m_finite == 0)
        return NAN;
    const double n = double(m_finite);
    if (m_finite <= SMALL_WINDOW) {
        const double m = mean();
        double squares = 0;
        for (const Sample& s : m_samples)
            squares += (s.u - m) * (s.u - m);
        return squares / n;
    }
    const double m = m_sum / n;
    const double v = m_sumSquares / n - m * m;
    // Rounding can take a constant signal's variance just below zero.
    return v < 0 ? 0 : v;
}

double MovingWindow::meanDeviation() const
{
    const double m = mean();
    if (!std::isfinite(m))
        return NAN;
    // Sum of |x - m|: (m - x) over the values below the mean, (x - m) over
    // the others.
    const auto below = m_ordered->sums.below({m, 0});
    const auto all = m_ordered->sums.all();
    const double n = double(all.first);
    const double nBelow = double(below.first);
    const double sum = (m * nBelow - below.second) + ((all.second - below.second) - m * (n - nBelow));
    return sum < 0 ? 0 : sum / n;
}

double MovingWindow::result() const
{
    if (m_samples.empty())
        return NAN;
    switch (m_kind) {
    case AVERAGE: return mean();
    case VARIANCE: return variance();
    case STD_DEVIATION: return std::sqrt(variance());
    case MEAN_DEVIATION: return meanDeviation();
    case MINIMUM: return m_minQueue.front().v;
    case MAXIMUM:
    case MAX_OF_ABS: return m_maxQueue.front().v;
    case RANGE: return m_maxQueue.front().v - m_minQueue.front().v;
    case MEDIAN:
    case CENTILE: {
        const auto& tree = m_ordered->ranks;
        return Statistic::percentile(tree.size(), m_fraction,
                                     [&tree](size_t i) { return tree.find_by_order(i)->first; });
    }
    case SUM: break;
    }
    return NAN;
}
