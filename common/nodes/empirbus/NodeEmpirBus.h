#pragma once
// "empirbus": the five data bytes of one EmpirBus instance, as a
// "net2000_in" node decodes them ("Instance", "EmpirBusByte3" to
// "EmpirBusByte7", Integers), read by the node's data model into up to 12
// named values on output 0. Models 1 to 4: one value per entry ("outname",
// with the entry's "unit"); model 5: three Booleans per channel,
// "<outname>_On", "_FuseTrip" and "_Undercurrent".

#include "nodes/Node.h"
#include "nodes/empirbus/EmpirBusModel.h"
#include "physical_unit_c.h"

#include <cstdint>
#include <string>
#include <vector>

class NodeEmpirBus : public Node
{
public:
    struct VarInfo {
        long field = 0;
        std::string outName;
        PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    };

    explicit NodeEmpirBus(const Json::Value& value);
    ~NodeEmpirBus() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

private:
    uint8_t m_instance = 0;
    uint8_t m_dataModel = 0;
    std::vector<VarInfo> m_vars;
};
