#pragma once
// One statistic over a sliding window of dated samples, as "moving_mean"
// keeps it per variable: samples enter at the newest end and leave at the
// oldest once older than the window. Each statistic keeps only what it
// needs and costs little per sample even with tens of thousands of samples:
// - mean, variance, standard deviation: running sums in double, relative to
//   a reference value of the window and recomputed from the samples once the
//   window has been renewed, so that rounding does not build up over hours
//   and values far from zero (1013 hPa, a heading unwrapped over several
//   turns) keep their spread (a window of a few samples takes its spread from
//   the samples themselves); infinite samples are counted beside the sums,
//   so one of them leaves no NaN behind once it has left;
// - mean deviation: the mean as above, and a tree of the values that sums
//   those below the mean in log time;
// - minimum, maximum, range, largest absolute value: monotonic queues of
//   candidates (each sample enters and leaves them once);
// - median and percentile: an order-statistic tree, each result two look-ups
//   by rank.
// Not thread-safe: the owner serialises calls.

#include "utils/math/Statistic.h"

#include <cstdint>
#include <deque>
#include <memory>

class MovingWindow
{
public:
    // `fraction` is the rank of MEDIAN (0.5) and CENTILE, 0 to 1.
    explicit MovingWindow(Statistic::Kind kind, double fraction = 0.5);
    ~MovingWindow();
    MovingWindow(const MovingWindow&) = delete;
    MovingWindow& operator=(const MovingWindow&) = delete;

    // Appends the sample u dated `ms` (milliseconds, not before the newest).
    // u must not be NaN.
    void add(uint64_t ms, double u);
    // Removes the samples more than `windowMs` older than `nowMs`; a sample
    // exactly that old stays, and the newest sample never leaves.
    void expire(uint64_t nowMs, uint64_t windowMs);
    // The statistic over the samples in the window; NaN when empty.
    double result() const;

    size_t size() const { return m_samples.size(); }
    bool empty() const { return m_samples.empty(); }
    double newest() const { return m_samples.back().u; }
    Statistic::Kind kind() const { return m_kind; }

    // A window in seconds as whole milliseconds: a negative or NaN window is
    // 0, a huge one the largest count.
    static uint64_t windowMs(double seconds);
    // v moved by whole turns of 360 so that it lies within 180 of `newest`
    // (a continuous angle); v itself when either is not finite.
    static double unwrap(double v, double newest);

private:
    struct Sample {
        uint64_t ms;
        double u;
        uint64_t seq;
    };
    struct Candidate {
        uint64_t seq;
        double v;
    };
    struct Ordered;

    bool usesSums() const;
    void addToSums(double u);
    void removeFromSums(double u);
    void rebase();
    double mean() const;
    double variance() const;
    double meanDeviation() const;
    static void pushCandidate(std::deque<Candidate>& q, uint64_t seq, double v, bool keepLarger);
    static void dropCandidate(std::deque<Candidate>& q, uint64_t seq);

    Statistic::Kind m_kind;
    double m_fraction;
    std::deque<Sample> m_samples;
    uint64_t m_nextSeq = 0;

    // Sums of the finite samples, relative to m_ref.
    double m_ref = 0;
    double m_sum = 0;
    double m_sumSquares = 0;
    size_t m_finite = 0;
    size_t m_positiveInf = 0;
    size_t m_negativeInf = 0;
    size_t m_removedSinceRebase = 0;

    // Candidates for the extremes, in the order of their samples.
    std::deque<Candidate> m_maxQueue; // values decreasing (MAXIMUM, RANGE; |u| for MAX_OF_ABS)
    std::deque<Candidate> m_minQueue; // values increasing (MINIMUM, RANGE)

    std::unique_ptr<Ordered> m_ordered; // MEDIAN, CENTILE, MEAN_DEVIATION
};
