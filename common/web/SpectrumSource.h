#pragma once
// A node that publishes spectra (the optical interrogators): the websocket
// server installs its handler when a browser subscribes, removes it when one
// unsubscribes.

#include <json/value.h>
#include <string>

class SpectrumSource
{
public:
    typedef void (*SpectrumPublishHandler)(const Json::Value& json, const std::string& text);
    virtual ~SpectrumSource() = default;
    virtual void setSpectrumPublishHandler(SpectrumPublishHandler handler) = 0;
};
