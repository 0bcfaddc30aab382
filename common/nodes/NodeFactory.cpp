#include "nodes/NodeFactory.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/ElementName.h"
#include "nodes/NodeBase.h"
#include "nodes/TopologyFile.h"
#include "nodes/UnmadeNode.h"
#include "nodes/flows/SubFlowInstance.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

// Filled by the generated kind list (NodeKindList.cpp in the build tree).
void corvaneRegisterAllNodeKinds();

namespace {

std::unordered_map<std::string, NodeFactory::Maker>& makers()
{
    static std::unordered_map<std::string, NodeFactory::Maker> table;
    return table;
}

std::once_flag g_registered;

} // namespace

const NodeFactory::KnownType NodeFactory::KNOWN_TYPES[] = {
    {"tab", "Flow"},
    {"add_delay", "NodeAddDelay"},
    {"adrena_xdr", "NodeAdrenaXdr"},
    {"ahrs", "NodeAhrs"},
    {"ainstein", "NodeAinstein"},
    {"ais", "NodeAis"},
    {"alarm", "NodeAlarm"},
    {"analogue", "NodeAnalog"},
    {"anti_capsize", "NodeAntiCapsize"},
    {"ascii_encoder", "NodeAsciiOut"},
    {"average", "NodeAverage"},
    {"blinkManager", "NodeBlinkManager"},
    {"brentronics", "NodeBrentronics"},
    {"button", "NodeCButton"},
    {"calibration", "NodeCalibration"},
    {"canbus in", "NodeSocketCAN"},
    {"canbus out", "NodeSocketCAN"},
    {"canbus-port", "NodeCANPort"},
    {"cat_tfoil_cl", "NodeCatTFoilCL"},
    {"cat_tfoil_lift", "NodeCatTFoilLift"},
    {"cat_tfoil_mode", "NodeCatTFoilMode"},
    {"cat_tfoil_mode_2B", "NodeCatTFoilMode2B"},
    {"cloud-config", "NodeCloudConfig"},
    {"comment", "NodeComment"},
    {"current", "NodeCurrent"},
    {"cycle", "NodeCycle"},
    {"damping", "NodeDamping"},
    {"datalogger", "NodeDataLogger"},
    {"debounce", "NodeDebounce"},
    {"display_bandg", "NodeDisplayBandG"},
    {"display_garmin", "NodeDisplayGarmin"},
    {"display_nke", "NodeDisplayNke"},
    {"e-telltales", "NodePenon"},
    {"empirbus", "NodeEmpirBus"},
    {"empirbus_out", "NodeEmpirBusOut"},
    {"enlight", "NodeEnlight"},
    {"eta", "NodeEta"},
    {"expression", "NodeExpression"},
    {"fail_safe", "NodeFailSafe"},
    {"freq_divider", "NodeFreqDivider"},
    {"gpio_in", "NodeGpio"},
    {"gpio_out", "NodeGpio"},
    {"h5000-ws", "NodeH5000Ws"},
    {"h5000_pilot", "NodeH5000Pilot"},
    {"h5000_serial", "NodeH5000Serial"},
    {"height_estimation", "NodeHeightEstimation"},
    {"hyperion", "NodeHyperion"},
    {"idatanet", "NodeIDataNet"},
    {"ixblue", "NodeIxBlue"},
    {"json_dec", "NodeJson"},
    {"json_enc", "NodeJson"},
    {"keel", "NodeKeel"},
    {"kvh", "NodeKvh"},
    {"lee_cur_tools", "NodeLeeCurTools"},
    {"leeway", "NodeLeeway"},
    {"link in", "NodeLink"},
    {"link out", "NodeLink"},
    {"lookup_2D", "NodeLookUp2D"},
    {"min", "NodeMinMax"},
    {"max", "NodeMinMax"},
    {"modbus_in", "NodeModbus"},
    {"modbus_out", "NodeModbus"},
    {"moving_mean", "NodeMovingMean"},
    {"navdata", "NodeNavData"},
    {"net2000_handle", "NodeN2kHandle"},
    {"net2000_in", "NodeN2kInOut"},
    {"net2000_out", "NodeN2kInOut"},
    {"nmea0183_decoder", "NodeNMEA0183"},
    {"nortek", "NodeNortek"},
    {"obstacle_manager", "NodeObstacleManager"},
    {"on_board_assistant", "NodeOBA"},
    {"opc_in", "NodeOpc"},
    {"opc_out", "NodeOpc"},
    {"oscar", "NodeOscar"},
    {"overlay_manager", "NodeOverlayManager"},
    {"pid", "NodePid"},
    {"pid_controller", "NodePidController"},
    {"pilot_overlay_bandg", "NodePilotOverlayBandG"},
    {"pilot_overlay_nke", "NodePilotOvlNke"},
    {"pilot_settings_bandg", "NodePilotSettingsBandG"},
    {"polar", "NodePolar"},
    {"probe", "NodeProbe"},
    {"python_function", "NodePythonFunction"},
    {"quenta in", "NodeQuenta"},
    {"quenta out", "NodeQuenta"},
    {"quenta-config", "NodeQuentaConfig"},
    {"range_accel_fusion", "NodeRangeAccelFusion"},
    {"regulation_performance", "NodeRegulationPerformance"},
    {"replay", "NodeReplayContainer"},
    {"ride_height", "NodeRideHeight"},
    {"sailnet_in", "NodeSailnetIn"},
    {"sbg", "NodeSbg"},
    {"scalar", "NodeCScalar"},
    {"senix", "NodeSenix"},
    {"sentea", "NodeSentea"},
    {"serial in", "NodeSerial"},
    {"serial out", "NodeSerial"},
    {"serial-port", "NodeSerialPort"},
    {"signal_generator", "NodeSignalGenerator"},
    {"simulcan", "NodeSimulcan"},
    {"sirius", "NodeSirius"},
    {"stats", "NodeStats"},
    {"string", "NodeCString"},
    {"subflow", "SubFlow"},
    {"system", "NodeSystem"},
    {"table", "NodeCTable"},
    {"talune_in", "NodeTaluneIn"},
    {"talune_out", "NodeTaluneOut"},
    {"tavix", "NodeTavix"},
    {"tcp_in", "NodeTcp"},
    {"tcp_out", "NodeTcp"},
    {"template", "NodeTemplate"},
    {"tick", "NodeTick"},
    {"tube", "NodeTube"},
    {"udp_in", "NodeUdp"},
    {"udp_out", "NodeUdp"},
    {"varfilter", "NodeVarFilter"},
    {"varmux", "NodeVarMux"},
    {"vector_man", "NodeVectorMan"},
    {"venzo_status", "NodeVenzoStatus"},
    {"victron", "NodeVictron"},
    {"virtual_speed_sensor_IMU", "NodeVirtualSpeedSensorIMU"},
    {"wattandsea", "NodeWattAndSea"},
    {"williamson", "NodeWilliamson"},
    {"wind_apparent", "NodeWindApparent"},
    {"wind_calibrate", "NodeWindCalibrate"},
    {"wind_density", "NodeWindDensity"},
    {"wind_failsafe", "NodeWindFailSafe"},
    {"wind_ground", "NodeWindGround"},
    {"wind_mastrot", "NodeWindMastRot"},
    {"wind_masttwist", "NodeWindMastTwist"},
    {"wind_mmhu_prediction", "NodeWindMMHUprediction"},
    {"wind_motion", "NodeWindMotion"},
    {"wind_processor_hr", "NodeWindProcessorHr"},
    {"wind_shear", "NodeWindShear"},
    {"wind_true", "NodeWindTrue"},
    {"wind_upwash", "NodeWindUpwash"},
    {"wtp", "NodeWtp"},
    {"wtp_serial", "NodeWtpSerial"},
    {"zeromq_in", "NodeZeroMQ"},
    {"zeromq_out", "NodeZeroMQ"},
};
const size_t NodeFactory::KNOWN_TYPE_COUNT = sizeof(KNOWN_TYPES) / sizeof(KNOWN_TYPES[0]);

const char* NodeFactory::listedClass(const std::string& type)
{
    for (const KnownType& k : KNOWN_TYPES)
        if (type == k.type)
            return k.className;
    return nullptr;
}

namespace {

// A kind that throws while it reads its settings (or gets its resources)
// must not end the process: the node is replaced by an inert stand-in in
// permanent ERROR with the exception's text. A page that throws has no
// stand-in (the deployment then fails with a log line).
NodeBase* make(NodeFactory::Maker maker, const Json::Value& object, const std::string& type)
{
    std::string reason;
    try {
        return maker(object);
    } catch (const std::exception& e) {
        reason = std::string("Node could not be made: ") + e.what();
    } catch (...) {
        reason = "Node could not be made: unknown exception";
    }
    Log << "ERROR, " << ElementName::describe(object) << ": " << reason << std::endl;
    if (type == "tab")
        return nullptr;
    try {
        return new UnmadeNode(object, reason);
    } catch (const std::exception& e) {
        Log << "ERROR, no stand-in for " << ElementName::describe(object) << ": " << e.what() << std::endl;
    }
    return nullptr;
}

} // namespace

// Makes and registers one graph element from its topology object: "tab"
// first, then any type containing "subflow:" (an instance), then the exact
// type strings. A non-empty `name` replaces the object's "name" (except for
// pages). Null, with a log line naming the type, for a type this program
// cannot make, and for an "id" that is already registered.
NodeBase* NodeBase::factory(const Json::Value& object, const std::string& name)
{
    std::string type = TopologyFile::member(object, "type");
    std::string id = TopologyFile::member(object, "id");

    // A second element under a known id would replace the first in the
    // registry, leaving the first running where no walk reaches it (never
    // stopped, never deleted). Identifiers must be unique: refuse it.
    if (NodeBase* existing = getNodeBaseByID(id)) {
        Log << "ERROR, node id " << id << " of type " << type << " is already used by " << existing->getName()
            << " (" << existing->getType() << "): " << ElementName::describe(object) << std::endl;
        return nullptr;
    }

    // Pages keep their own "name"; everything else may be renamed (clones).
    // Only a renamed element is copied: a large one is held once.
    Json::Value renamed;
    const bool rename = type != "tab" && !name.empty();
    if (rename) {
        renamed = object;
        renamed["name"] = name;
    }
    const Json::Value& settings = rename ? renamed : object;
    NodeBase* element = nullptr;
    if (type != "tab" && type.find("subflow:") != std::string::npos) {
        element = new SubFlowInstance(settings);
    } else if (NodeFactory::Maker maker = NodeFactory::find(type)) {
        element = make(maker, settings, type);
        if (!element)
            return nullptr;
    } else {
        Log << "ERROR, node type " << type << " is unknown: " << ElementName::describe(object) << std::endl;
        if (const char* cls = NodeFactory::listedClass(type))
            Log << "ERROR, node kind " << cls << " (type " << type << ") is not part of this program: "
                << ElementName::describe(object) << std::endl;
        return nullptr;
    }
    return registerNode(element);
}

void NodeFactory::registerAll()
{
    std::call_once(g_registered, [] { corvaneRegisterAllNodeKinds(); });
}

NodeFactory::Maker NodeFactory::find(const std::string& type)
{
    registerAll();
    auto it = makers().find(type);
    return it == makers().end() ? nullptr : it->second;
}

std::vector<std::string> NodeFactory::builtTypes()
{
    registerAll();
    std::vector<std::string> out;
    for (const auto& entry : makers())
        out.push_back(entry.first);
    std::sort(out.begin(), out.end());
    return out;
}

void NodeFactory::add(const char* type, Maker maker)
{
    // A type outside the format would never be asked for: a typo in a kind's
    // registration line. Said loudly so it is caught on the first run.
    if (!listedClass(type))
        Log << "ERROR, node kind registered for type " << type << " which the topology format does not have"
            << std::endl;
    auto result = makers().emplace(type, maker);
    if (!result.second)
        Log << "ERROR, node type " << type << " registered twice, the first registration is kept" << std::endl;
}
