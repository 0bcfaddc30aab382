#pragma once
// The scheme shared by node kinds that process a configured list of named
// numeric variables, each with its own parameters and output name (damping,
// moving statistics, calibration): the switches of the node's settings
// ("through", "dynamic", "webapp" with its bounds, "exportparam", "applyall",
// "divider"), the numbering of the dynamic parameter inputs and of the reset
// input, the walk that hands a message's values to the variables, the send
// divider and the refresh every 20 engine ticks.
//
// The kind owns its variable table; the scheme calls back into it through
// VariableScheme::Client. No lock of its own: the kind uses it under its node
// mutex.

#include <cstdint>
#include <json/value.h>
#include <string>
#include <vector>

class Node;
class NodeData;
class NodeDataValue;

class VariableScheme
{
public:
    static constexpr uint16_t MAX_VARIABLES = 250;
    static constexpr uint8_t REFRESH_TICKS = 20;

    // Bounds and step of the node's dashboard values.
    struct Bounds {
        float min;
        float max;
        float step;
    };

    enum class Role { Data, Dynamic, Reset, None };

    // What the kind does with the values of one data message.
    class Client
    {
    public:
        virtual ~Client() = default;
        // Every variable has been served by the current message.
        virtual bool allDone() const = 0;
        // A Boolean, Integer, Float or Double value (any value with
    // offerEveryType); true when a variable took it.
        virtual bool offer(const std::string& name, const NodeDataValue& value) = 0;
        // Apply-all mode: a variable for a new name, below the maximum only.
        virtual void addVariable(const std::string& name, const NodeDataValue& value) = 0;
        virtual size_t variableCount() const = 0;
        // A value that is neither processed nor passed through (a kind that
        // ignores NaN, say).
        virtual bool skip(const NodeDataValue&) const { return false; }
    };

    VariableScheme(Node* node, Bounds defaults);

    // "dynamic", "webapp" with "webappmin", "webappmax", "webappstep" (read
    // as decimal numbers, or integers when `integerBounds`), "exportparam".
    // False, with the permanent ERROR "Configuration error: incoherent WebApp
    // parameters", for bounds that are out of order or a step not above 0:
    // the caller then reads nothing more.
    bool readSwitches(const Json::Value& object, bool integerBounds = false);
    // "divider": a decimal string, 0 (or absent) taken as 1.
    void readDivider(const Json::Value& object);
    // "applyall", read only when present.
    void readApplyAll(const Json::Value& object);
    // "through", false when absent.
    void readThrough(const Json::Value& object);

    // Checks each of `configured` against every output name of the entries
    // accepted before (empty ones included): a repeat sets the permanent
    // ERROR "Configuration error: output variable '<name>' is used twice.".
    // Then records `slots`, every output name of this entry (the unused ones
    // empty), for the entries that follow.
    void checkOutputNames(const std::vector<std::string>& configured, const std::vector<std::string>& slots);
    // The permanent ERROR for a variable beyond the maximum.
    void reportTooManyVariables();

    // After the list: `dynamicInputs` is the number of dynamic parameter
    // inputs (ignored without "dynamic"); the reset input follows them.
    void setDynamicInputs(uint16_t dynamicInputs);
    // The role of an input; `index` gets the 0-based dynamic input number.
    Role role(uint8_t input, uint16_t* index = nullptr) const;
    uint16_t resetInput() const { return m_resetInput; }

    // Hands the values of `message` to the variables, copies what no variable
    // takes to `out` with "through", creates variables in apply-all mode;
    // true when something was passed through.
    bool walk(const NodeData* message, NodeData& out, Client& client);
    // Values of every type are offered to the variables (and make new ones
    // in apply-all mode), not only numbers: for kinds that convert texts.
    void offerEveryType(bool every) { m_everyType = every; }

    // One send opportunity: true for the first and then every divider-th.
    bool dividerStep();
    // One engine tick: true once every 20 ticks, staggered by node index.
    bool refreshDue();

    // The first value of a reset message: false with `ok` false when it is
    // not a Boolean; otherwise true on a rising edge (false to true) only.
    bool resetEdge(const NodeData* message, bool& ok);
    // The first `count` values of a message as floats (Float, Double or
    // Integer; any other type, or a missing value, reads NaN).
    static void firstValues(const NodeData* message, float* values, size_t count);
    // A Boolean as 0 or 1, any other numeric value as a float.
    static float numeric(const NodeDataValue& value);
    static bool isNumeric(const NodeDataValue& value);

    bool through() const { return m_through; }
    bool dynamic() const { return m_dynamic; }
    bool webApp() const { return m_webApp; }
    bool exportParams() const { return m_exportParams; }
    bool applyAll() const { return m_applyAll; }
    uint32_t divider() const { return m_divider; }
    const Bounds& bounds() const { return m_bounds; }

private:
    Node* m_node;
    Bounds m_bounds;
    bool m_through = false;
    bool m_dynamic = false;
    bool m_webApp = false;
    bool m_exportParams = false;
    bool m_applyAll = false;
    bool m_everyType = false;
    bool m_prevResetVal = false;
    uint16_t m_resetInput = 1;
    uint16_t m_dynamicInputs = 0;
    uint8_t m_cycleCount = 0;
    uint32_t m_divider = 1;
    uint32_t m_cpt = 0;
    std::vector<std::string> m_outputNames;
};
