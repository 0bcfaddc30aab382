#pragma once
// "hyperion": the transducer values of an optical strain interrogator on the
// network. The interrogator's configuration file (in the configuration
// directory's "userfiles") gives its address, channels, grating sensors and
// transducer formulas; the acquisition thread streams the peak sets and
// sends one message on output 0 per set.
//
// Acquisition is switched by the saved dashboard value "Enable", a Boolean
// as the first value of a message on any input, and the web API's toggle.
// The web API lists the transducers (/api/v1/hyperion) and the websocket
// server installs the spectrum publisher while a browser watches.

#include "nodes/KnownVariables.h"
#include "nodes/ThreadedNode.h"
#include "web/SpectrumSource.h"

#include <atomic>
#include <cstdint>
#include <memory>

class BooleanUcDataValue;
class HyperionConfig;
class ThreadHyperion;

class NodeHyperion : public ThreadedNode, public SpectrumSource
{
public:
    static constexpr long MIN_DIVIDER = 1;
    static constexpr long MAX_DIVIDER = 10000;

    explicit NodeHyperion(const Json::Value& value);
    ~NodeHyperion() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCycleTick() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // [{"name": ID, "unit": symbol}] of every transducer read, newest first,
    // unwanted ones included; from any thread.
    Json::Value getKnownVariables() { return m_knownData.toJson(); }
    // From a web server thread; null stops publishing.
    void setSpectrumPublishHandler(SpectrumPublishHandler handler) override;
    // Switches acquisition over, and "Enable" with it; from any thread.
    void toggle();
    bool acquiring() const;

    // The "divider" setting: a decimal integer (text or number), 1 when
    // missing, held to 1..10000.
    static uint16_t dividerOf(const Json::Value& settings);

private:
    // Under the node mutex.
    void setEnabled(bool on);

    std::atomic<ThreadHyperion*> m_pThreadHyperion{nullptr};
    std::unique_ptr<HyperionConfig> m_pHyperionConfig;
    KnownVariables m_knownData{"NodeHyperion"};
    BooleanUcDataValue* m_ucEnable = nullptr;
};
