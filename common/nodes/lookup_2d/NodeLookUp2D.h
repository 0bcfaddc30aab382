#pragma once
// "lookup_2D": keeps the latest x (the value "mappingX" on input 0) and y
// ("mappingY" on input 1), Integer or Float, and at its "frequency" sends the
// bilinear interpolation of a table at (x, y) as the Float "mappingVal" in
// degrees on output 0. The table ("lookupID") is read once, at construction,
// from the JSON file "lookupFileName"; a table that cannot be read keeps the
// node in ERROR "Lookup init failed" and nothing is sent.

#include "nodes/TimedStepNode.h"
#include "nodes/lookup_2d/LookUpTable2D.h"

#include <json/value.h>
#include <string>

class NodeLookUp2D : public TimedStepNode
{
public:
    explicit NodeLookUp2D(const Json::Value& object);
    ~NodeLookUp2D() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    // The parsed file, null when it cannot be read or parsed (which also
    // clears m_processingOK).
    Json::Value LoadLookUpTableDefIntoJSONObject(const std::string& fileName);

    bool processingOK() const { return m_processingOK; }

protected:
    bool step() override;

private:
    std::string m_lookupTableFileName;
    std::string m_lookupID;
    std::string m_xName, m_yName, m_valName;
    LookUpTable2D m_lookUpTable2D;
    aUtilities::XYPoint m_input;
    bool m_processingOK = true;
};
