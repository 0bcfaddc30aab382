#pragma once
// "sentea": peak reports of a UDP fibre-optic interrogator (datagram "202")
// turned into transducer values. The grating sensors (FBGs) of each fibre
// and their wavelength windows come from a CSV file, the transducer
// equations and constants from an equation file, both in the configuration
// directory's "userfiles". Each accepted datagram's peaks go to the sensors
// of their fibre, the equations are evaluated in file order and their
// values sent on output 0; output 1 carries the interrogator's temperatures,
// fibre and peak counts and, with "outpeaks", every peak.
//
// Decoding is switched by the saved dashboard value "Enable", a Boolean on
// any input, and the web API's toggle; it is read by the UDP thread. The
// web API also lists the transducers (/api/v1/sentea).

#include "math_expression.h"
#include "nodes/KnownVariables.h"
#include "nodes/ThreadedNode.h"
#include "nodes/hyperion/fbg_peaks.h"
#include "physical_unit_c.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class BooleanUcDataValue;
class ThreadUdp;

class NodeSentea : public ThreadedNode
{
public:
    static constexpr uint8_t MAX_CHANNELS = 8; // fibres 1 to 8
    // Datagrams of this size or less carry no peak.
    static constexpr size_t MIN_DATAGRAM = 48;
    static constexpr size_t HEADER_SIZE = 32;
    static constexpr size_t BLOCK_HEADER_SIZE = 16;

    using FBG = FbgSensor;

    struct Constant {
        std::string name;
        double value = NAN;
    };

    struct Transducer {
        std::string ID; // also the output value's name
        std::string expression;
        Expression compiledExpression;
        PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
        double value = NAN; // last evaluation
        bool enabled = true;
        NodeDataValue* output = nullptr; // its value on output 0 when sent
    };

    explicit NodeSentea(const Json::Value& value);
    ~NodeSentea() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCycleTick() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // [{"name": ID, "unit": symbol}] of every transducer read, in the
    // reverse of file order; from any thread.
    Json::Value getKnownVariables() { return m_knownData.toJson(); }
    // Switches decoding over, and "Enable" with it; from any thread.
    void toggle();
    bool decoding() const { return m_enabled.load(std::memory_order_relaxed); }

    // The input callback of the UDP thread; `node` is the NodeSentea.
    static void udpDataCallback(void* node, const char* bytes, size_t length);
    // Decodes one datagram and sends both outputs; on the UDP thread.
    void parseUdpData(const char* bytes, size_t length);

    static PhysicalUnit::UNIT setTransducerUnit(Transducer* transducer, const std::string& unitName);

private:
    // Opens `path` and reads its first line; else the permanent ERROR
    // "Unable to open " / "Unable to read " + `what`.
    bool openPastFirstLine(std::ifstream& in, const std::string& path, const char* what);
    bool readFBGsDefinitions(const std::string& path);
    bool readTransducersDefinitions(const std::string& path);
    // Whether the announced fibre blocks fit in the datagram and name
    // fibres 1 to 8.
    static bool blocksFit(const uint8_t* bytes, size_t length);
    void setFBGsValues();
    void evaluateTranducers();
    // Decoding on or off, "Enable" (when `withDashboard`) and the state
    // with it; under the node mutex.
    void switchDecoding(bool on, bool withDashboard);
    // Values of output 1, made with their unit when first written.
    NodeDataValue& outValue(NodeDataValue*& cached, const char* name, PhysicalUnit::UNIT unit);
    NodeDataValue& peakValue(size_t fibre, uint8_t k);

    ThreadUdp* m_pThreadUdp = nullptr;
    KnownVariables m_knownData{"NodeSentea"};
    std::unordered_set<std::string> m_unwantedVars;
    BooleanUcDataValue* m_ucEnable = nullptr;
    bool m_once = false; // UDP thread
    // Written under the node mutex, read by the UDP thread.
    std::atomic<bool> m_enabled{false};
    bool m_outPeaks = false;
    std::array<uint8_t, MAX_CHANNELS> m_maxNbPeaks{};
    uint16_t m_localPort = 0;
    std::string m_filterIP;
    std::array<std::vector<double>, MAX_CHANNELS> m_peaks;
    std::array<std::vector<std::unique_ptr<FBG>>, MAX_CHANNELS> m_fbgs;
    std::array<FbgPeakAssigner, MAX_CHANNELS> m_assigners;
    std::vector<std::unique_ptr<Transducer>> m_transducers; // file order
    SymbolTable m_symbolTable;
    Parser m_parser;

    // Values of output 1 (UDP thread).
    NodeDataValue* m_tempSpectro = nullptr;
    NodeDataValue* m_tempLightSource = nullptr;
    NodeDataValue* m_nbFibers = nullptr;
    std::array<NodeDataValue*, MAX_CHANNELS> m_nbPeaks{};
    std::array<std::vector<NodeDataValue*>, MAX_CHANNELS> m_peakValues;
};
