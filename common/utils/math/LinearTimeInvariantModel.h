#pragma once
// Discrete linear filter y[n] = sum b[k] x[n-k] + sum a[k] y[n-k] (k >= 1 for
// a). The denominator terms are added: callers give a[k] with the sign this
// difference equation needs. The first update starts from the steady state of
// a constant input, so a filter does not ramp up from zero: also a slow one,
// whose denominator sums to almost nothing (a 300 s low-pass at 100 Hz sums
// to about 1e-9).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

template <size_t N, size_t M, typename T>
class LinearTimeInvariantModel
{
    static_assert(N >= 1 && M >= 1, "a model needs at least b[0] and a[0]");

public:
    LinearTimeInvariantModel()
    {
        m_b.fill(T(0));
        m_a.fill(T(0));
        m_a[0] = T(1);
        m_inputHistory.fill(T(0));
        m_stateHistory.fill(T(0));
    }

    bool setNumCoef(uint32_t index, T coef)
    {
        if (index >= N)
            return false;
        m_b[index] = coef;
        return true;
    }

    // a[0] stays 1.
    bool setDenCoef(uint32_t index, T coef)
    {
        if (index < 1 || index >= M)
            return false;
        m_a[index] = coef;
        return true;
    }

    // The next update refills both histories.
    void reset()
    {
        m_isInputInitialized = false;
        m_isStateInitialized = false;
    }

    void setState(T state)
    {
        m_stateHistory.fill(state);
        m_isStateInitialized = true;
    }

    void update(T input)
    {
        if (!m_isInputInitialized) {
            m_inputHistory.fill(input);
            m_isInputInitialized = true;
        }
        if (!m_isStateInitialized) {
            T sumA = 0, sumB = 0;
            for (size_t k = 1; k < M; ++k)
                sumA += m_a[k];
            for (size_t k = 0; k < N; ++k)
                sumB += m_b[k];
            // Only a model with no steady state (an integrator, whose
            // denominator sums to exactly 0) starts from 0.
            const T g = T(1) - sumA;
            const T gain = g != T(0) ? sumB / g : T(0);
            const T y = std::isfinite(gain) ? gain * input : T(0);
            m_stateHistory.fill(y);
            m_isStateInitialized = true;
        }
        for (size_t k = N - 1; k > 0; --k)
            m_inputHistory[k] = m_inputHistory[k - 1];
        for (size_t k = M - 1; k > 0; --k)
            m_stateHistory[k] = m_stateHistory[k - 1];
        m_inputHistory[0] = input;

        T y = 0;
        for (size_t k = 0; k < N; ++k)
            y += m_b[k] * m_inputHistory[k];
        for (size_t k = 1; k < M; ++k)
            y += m_a[k] * m_stateHistory[k];
        m_stateHistory[0] = y;
    }

    T getOutput() const { return m_stateHistory[0]; }

private:
    std::array<T, N> m_b;
    std::array<T, M> m_a;
    std::array<T, N> m_inputHistory; // x[n], x[n-1], ... newest first
    std::array<T, M> m_stateHistory; // y[n], y[n-1], ... newest first
    bool m_isInputInitialized = false;
    bool m_isStateInitialized = false;
};
