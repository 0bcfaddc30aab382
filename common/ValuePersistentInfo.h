#pragma once
// What a user chooses for the display of one value (alias, decimals, digits,
// user limits), with the switch and the record of its minimum and maximum.
// Kept in the configuration under each node's "persistentInfo".

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <pthread.h>
#include <string>
#include <unordered_map>

namespace Json { class Value; }

class ValuePersistentInfo
{
public:
    ValuePersistentInfo();
    explicit ValuePersistentInfo(const Json::Value& json);
    ValuePersistentInfo(const ValuePersistentInfo& other);
    ValuePersistentInfo& operator=(const ValuePersistentInfo& other);
    ~ValuePersistentInfo();

    // Every field but the mutex.
    void copy(const ValuePersistentInfo& other);
    // Alias, decimals, digits, extremum switch and user limits; the recorded
    // minimum and maximum stay as they are.
    void update(const ValuePersistentInfo& other);
    // Every field to its unset value.
    void reset();

    std::string getAlias() const;
    void setAlias(const std::string& alias);

    int8_t getDecimalsDisplay() const { return m_nbDecDisplay.load(std::memory_order_relaxed); }
    void setDecimalsDisplay(int8_t nb) { m_nbDecDisplay.store(nb, std::memory_order_relaxed); }
    int8_t getNbDigits() const { return m_nbDigits.load(std::memory_order_relaxed); }
    void setNbDigits(int8_t nb) { m_nbDigits.store(nb, std::memory_order_relaxed); }
    void enableMinMax(bool enable) { m_enableMinMax.store(enable, std::memory_order_relaxed); }
    bool minMaxEnabled() const { return m_enableMinMax.load(std::memory_order_relaxed); }
    void setMin(float v) { m_min.store(v, std::memory_order_relaxed); }
    void setMax(float v) { m_max.store(v, std::memory_order_relaxed); }
    float getMin() const { return m_min.load(std::memory_order_relaxed); }
    float getMax() const { return m_max.load(std::memory_order_relaxed); }
    float getUserMin() const { return m_userMin.load(std::memory_order_relaxed); }
    float getUserMax() const { return m_userMax.load(std::memory_order_relaxed); }

    // A minimum (or lower limit) is recorded when not +infinity, a maximum
    // (or upper limit) when not -infinity; NaN counts as recorded.
    static bool isMinSet(float v) { return !(v > 3.4028235e38f); }
    static bool isMaxSet(float v) { return !(v < -3.4028235e38f); }

    // {"alias", "decimalsDisplay", "digits", "enableMinMax", "min", "max",
    // "userMin", "userMax"}, each but "enableMinMax" only when set.
    Json::Value toJson() const;

private:
    void copyLocked(const ValuePersistentInfo& other, bool withExtrema);
    void resetLocked();

    mutable pthread_mutex_t m_infoMutex;
    std::string m_alias;
    // Single words read by every thread that formats the value: atomics.
    std::atomic<int8_t> m_nbDecDisplay;
    std::atomic<int8_t> m_nbDigits;
    std::atomic<bool> m_enableMinMax;
    std::atomic<float> m_min;
    std::atomic<float> m_max;
    std::atomic<float> m_userMin;
    std::atomic<float> m_userMax;
};

// Display settings by value name.
typedef std::unordered_map<std::string, ValuePersistentInfo> ValuePersistentInfos;

// One member per value name holding its toJson().
Json::Value toJson(const ValuePersistentInfos& infos);

// Styled JSON text of toJson().
std::ostream& operator<<(std::ostream& os, const ValuePersistentInfo& info);
std::ostream& operator<<(std::ostream& os, const ValuePersistentInfos& infos);
