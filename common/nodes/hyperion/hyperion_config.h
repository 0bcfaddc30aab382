#pragma once
// The configuration of an optical strain interrogator, read once from the
// interrogator maker's XML file (through xml2json): its address, the enabled
// ports of its enabled channels with their grating sensors and wavelength
// windows, and the transducers, user formulas over sensor values, constants
// and sub-expressions, each giving one output value.
//
// Symbols the formulas see: the shared table holds every sensor's name (its
// peak of the current scan) and every loaded transducer's ID (its latest
// value); each transducer's own table holds its expression constants, its
// sensor constants "<base>XX" (the sensor's reference, <base> being the name
// less its last two characters) with <base>_D (peak - reference), <base>_N
// ((peak - reference) / reference) and <base>_F (never set: NaN), and its
// sub-expressions. The first binding of a name wins; refused names are
// skipped.
//
// After construction only the acquisition side writes, per scan:
// setChannelFBGsValues for every channel, evaluateTranducers, then
// transducersToNodeData.

#include "math_expression.h"
#include "nodes/hyperion/fbg_peaks.h"
#include "physical_unit_c.h"

#include <cmath>
#include <cstdint>
#include <json/value.h>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class NodeData;
class NodeDataValue;

class HyperionConfig
{
public:
    // Files larger than this are refused unread.
    static constexpr size_t MAX_FILE_SIZE = 16u << 20;

    using FBG = FbgSensor;

    enum MeasurementType : uint8_t {
        Strain = 0,
        Temperature = 1,
        Pressure = 2,
        Acceleration = 3,
        Displacement = 4,
        Wavelength = 5,
        Angle = 6,
        Custom = 7,
        // A type the file names but this reader does not know.
        Unsupported = 8,
    };

    struct SensorFormulas {
        double value_0 = NAN; // the sensor constant: the reference
        double value_D = NAN; // peak - reference
        double value_N = NAN; // (peak - reference) / reference; NaN for a reference of 0
        double value_F = NAN; // declared, never set
    };

    struct SubExpression {
        std::string ID;
        std::string expression;
        Expression compiledExpression;
        double value = NAN;
    };

    struct Transducer {
        std::string ID; // also the output value's name
        MeasurementType measurementType = Unsupported;
        // By sensor name (the constant's base); entries never move.
        std::unordered_map<std::string, SensorFormulas> sensorFormulas;
        std::string expression;
        Expression compiledExpression;
        SymbolTable symbolTable;
        double value = NAN;
        std::vector<std::unique_ptr<SubExpression>> subExpressions; // file order
        bool enabled = true;
    };

    // One enabled port of an enabled interrogator channel.
    struct Channel {
        std::vector<std::unique_ptr<FBG>> fbgs; // file order
        uint8_t logicalChannel = 0;
        uint8_t logicalPort = 0;
        uint8_t physicalPort = 255; // set by the acquisition at each connection

    private:
        friend class HyperionConfig;
        // The sensors' windows, and per sensor the formulas fed by it.
        FbgPeakAssigner assigner;
        std::vector<std::vector<std::pair<Transducer*, SensorFormulas*>>> formulas;
    };

    HyperionConfig();
    ~HyperionConfig();
    HyperionConfig(const HyperionConfig&) = delete;
    HyperionConfig& operator=(const HyperionConfig&) = delete;

    // Reads the file at `path` and fills the configuration; false with the
    // reason in `error` on failure (the configuration is then partly filled
    // and must not be used).
    bool readConfig(const std::string& path, std::stringstream& error);

    // Transducers named in `names` ([{"name": ID}, ...]) become disabled,
    // every other one enabled.
    void selectEnabledTransducers(const Json::Value& names);
    // Each enabled transducer's value in `data` (made on first use) gets
    // the unit of its measurement type.
    void setTransducersUnits(NodeData* data);
    // Each enabled transducer's value in `data` becomes NaN; Strain values
    // prefer 0 decimals.
    void setTransducersDecimals(NodeData* data);
    // Each enabled transducer's value in `data` becomes NaN.
    void outputDefault(NodeData* data);
    // Each enabled transducer's value in `data` becomes its latest value.
    void transducersToNodeData(NodeData* data);

    // One scan's peaks (nm, in the interrogator's order) of `channel`.
    void setChannelFBGsValues(Channel* channel, const std::vector<double>& peaks);
    // Sub-expressions, then the formula, of each enabled transducer in file
    // order; a transducer naming a later one sees its previous value.
    void evaluateTranducers();

    // ---- Registration steps of readConfig (a plural form takes an array,
    // one object, or null for nothing; what it reads wrongly typed raises
    // Json::LogicError) ----
    void registerChannel(Channel* channel);
    void registerSensors(Channel* channel, const Json::Value& sensors);
    void registerSensor(Channel* channel, const Json::Value& sensor);
    void registerTransducers(const Json::Value& transducers);
    void registerTransducer(const Json::Value& transducer);
    void registerTransducerConstants(Transducer* transducer, const Json::Value& constants);
    void registerTransducerConstant(Transducer* transducer, const Json::Value& constant);
    void registerTransducerSensorConstants(Transducer* transducer, const Json::Value& constants);
    void registerTransducerSensorConstant(Transducer* transducer, const Json::Value& constant);
    void registerTransducerSubExpressions(Transducer* transducer, const Json::Value& subExpressions);
    void registerTransducerSubExpression(Transducer* transducer, const Json::Value& subExpression);

    // Compiles `text` with the configuration's parser; on failure writes
    // "Compile error: " and the parser's text to `error`.
    bool compileExpression(const std::string& text, Expression& expression, std::stringstream& error);

    static PhysicalUnit::UNIT unitOf(MeasurementType type);
    // The type named `name` ("Strain" ... "Custom"); false for another name.
    static bool measurementTypeOf(const std::string& name, MeasurementType& type);
    // The value prefers 0 displayed decimals (a change is announced).
    static void preferNoDecimals(NodeDataValue& value);

    uint32_t m_nbChannels = 0;
    std::string m_ipAddress;
    uint16_t m_tcpPort = 0; // read and logged only
    std::vector<std::unique_ptr<Channel>> m_channels; // registration order
    uint16_t m_frequencyDivider = 1; // set by the node, 1 to 10000
    std::vector<std::string> m_groupNames;
    SymbolTable m_symbolTable;
    Parser m_parser;
    std::vector<std::unique_ptr<Transducer>> m_transducers; // file order

private:
    // Rebuilds the window index and the sensor-to-formula links of every
    // channel after registrations.
    void index();
    bool m_indexed = false;
};
