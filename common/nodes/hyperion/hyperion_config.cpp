/*
 * Turns the XML file into channels, sensors and transducers, then computes the transducers' values
 * scan by scan. Registration binds the value fields of sensors, transducers and sub-expressions
 * into symbol tables, and the formulas are compiled once against those tables; after that a scan
 * just writes new numbers into the bound fields and evaluates again. The bound objects therefore
 * have to keep their addresses, which is why they sit behind unique_ptr or in map nodes. index()
 * adds the second link, from each sensor to the deviation values its peak feeds, and any later
 * registration makes it stale.
 */
#include "nodes/hyperion/hyperion_config.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/hyperion/xml2json.h"
#include "utils/JsonInput.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <fstream>
#include <iterator>
#include <unordered_set>

namespace {

// A plural element: every entry of an array, a lone object as one entry,
// null as none. Anything else goes to `one`, which reads it as an object
// and raises Json::LogicError.
template <typename F>
void forEach(const Json::Value& list, F one)
{
    if (list.isNull())
        return;
    if (list.isArray()) {
        for (const Json::Value& entry : list)
            one(entry);
        return;
    }
    one(list);
}

// The member `key` of an element; null when the element has no members.
const Json::Value& member(const Json::Value& element, const char* key)
{
    // The test comes first because operator[] with a key raises on a text or an array; here such
    // an element simply has no members.
    return element.isObject() ? element[key] : Json::Value::nullSingleton();
}

// A text leaf ("" when absent). An element with attributes or children
// where a text belongs is refused naming the leaf.
std::string text(const Json::Value& element, const char* key)
{
    const Json::Value& v = member(element, key);
    if (v.isNull())
        return std::string();
    if (!v.isString())
        throw std::runtime_error(std::string("\"") + key + "\" is not a text");
    return v.asString();
}

// A numeric leaf: text read as a decimal number; refused naming the leaf
// when it is missing or not text.
std::string numberText(const Json::Value& element, const char* key)
{
    const Json::Value& v = member(element, key);
    if (!v.isString())
        throw std::runtime_error(std::string("\"") + key + (v.isNull() ? "\" is missing" : "\" is not a text"));
    return v.asString();
}

double number(const Json::Value& element, const char* key)
{
    // A leading number is enough: "1550.5 nm" reads as 1550.5, and a text that starts with no
    // number reads as 0 without an error.
    return strtod(numberText(element, key).c_str(), nullptr);
}

long integer(const Json::Value& element, const char* key)
{
    return strtol(numberText(element, key).c_str(), nullptr, 10);
}

bool isTrue(const Json::Value& element, const char* key)
{
    // Exact match: "True", "1" and a missing leaf all count as false, so an element without the
    // flag is left out rather than refused.
    return text(element, key) == "true";
}

} // namespace

HyperionConfig::HyperionConfig() = default;
HyperionConfig::~HyperionConfig() = default;

PhysicalUnit::UNIT HyperionConfig::unitOf(MeasurementType type)
{
    // Unsupported ends in the default branch, so a transducer of unknown type is still output,
    // with its unit unset.
    switch (type) {
    case Strain: return PhysicalUnit::MICROSTRAIN;
    case Temperature: return PhysicalUnit::CELSIUS;
    case Pressure: return PhysicalUnit::PASCAL;
    case Acceleration: return PhysicalUnit::GRAVITY_ACCELERATION;
    case Displacement: return PhysicalUnit::MILLIMETERS;
    case Wavelength: return PhysicalUnit::NANOMETERS;
    case Angle: return PhysicalUnit::ANGULAR_DEGREES_180;
    case Custom: return PhysicalUnit::CUSTOM;
    default: return PhysicalUnit::UNSET;
    }
}

bool HyperionConfig::measurementTypeOf(const std::string& name, MeasurementType& type)
{
    // The position in this table is cast to the enum, so the order has to follow MeasurementType:
    // "Pressure" is found at 2, which is Pressure. `type` is left untouched when no name matches.
    static const char* const NAMES[] = {"Strain", "Temperature", "Pressure", "Acceleration",
                                        "Displacement", "Wavelength", "Angle", "Custom"};
    for (uint8_t i = 0; i < sizeof NAMES / sizeof NAMES[0]; ++i)
        if (name == NAMES[i]) {
            type = MeasurementType(i);
            return true;
        }
    return false;
}

void HyperionConfig::preferNoDecimals(NodeDataValue& value)
{
    NodeDataValueAdd* add = value.getAdd();
    // A value without the additional part is left alone, and the change is announced just when the
    // setting really differs, so repeated calls stay quiet.
    if (add && add->getDevicePreferedDecimals() != 0) {
        add->setDevicePreferedDecimals(0);
        add->notifyVarChanged();
    }
}

// ---- Reading ----

bool HyperionConfig::readConfig(const std::string& path, std::stringstream& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error << "Unable to open XML file " << path;
        return false;
    }
    std::string xml;
    char chunk[65536];
    // The last, short read fails but still delivers bytes, hence the gcount test: a file of 70000
    // bytes comes as 65536 and then 4464, and the next read delivers 0 and ends the loop.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        xml.append(chunk, size_t(file.gcount()));
        // Checked after each chunk, so reading an oversized file stops no more than 64 KiB past
        // the limit.
        if (xml.size() > MAX_FILE_SIZE) {
            error << "XML file " << path << " is larger than " << (MAX_FILE_SIZE >> 20) << " MiB";
            return false;
        }
    }
    file.close();

    std::string xmlError;
    const std::string json = xml2json(xml, &xmlError);
    if (!xmlError.empty()) {
        error << "Parsing failed: " << xmlError;
        return false;
    }
    // An array passes this test but is refused below, where asking it for "Configuration" raises
    // inside the try block.
    if (json.empty() || (json[0] != '{' && json[0] != '[')) {
        error << "Parsing failed: not a Json object";
        return false;
    }
    Json::Value root;
    std::string jsonErrors;
    JsonInput::Options options;
    options.collectComments = true;
    if (!JsonInput::parse(json, root, jsonErrors, options)) {
        error << "Parsing failed: " << jsonErrors;
        return false;
    }

    // The readers below report a bad entry by throwing; the handler turns that into `error` and
    // false. Missing sections read as null, so a file without "ModuleConfiguration" gets as far as
    // its port number and ends with "Port" is missing.
    try {
        const Json::Value& conf = root["Configuration"];
        const Json::Value& module = conf["ModuleConfiguration"];
        m_ipAddress = text(module, "IPAddress");
        m_tcpPort = uint16_t(integer(module, "Port"));

        // Channels and ports are read by index: the interrogator's files
        // list every one of them, enabled or not.
        const Json::Value& channels = module["Channels"]["ChannelConfiguration"];
        uint32_t enabledPorts = 0;
        // Counted ahead of registration so that the summary is in the log even when a later entry
        // makes the reading fail.
        for (Json::ArrayIndex c = 0; c < channels.size(); ++c) {
            if (!isTrue(channels[c], "Enabled"))
                continue;
            const Json::Value& ports = channels[c]["Ports"]["PortConfiguration"];
            for (Json::ArrayIndex p = 0; p < ports.size(); ++p)
                if (isTrue(ports[p], "Enabled"))
                    ++enabledPorts;
        }
        Log << "HyperionConfig: FILE=" << path << std::endl;
        Log << "HyperionConfig: IP=" << m_ipAddress << std::endl;
        Log << "HyperionConfig: Port=" << m_tcpPort << std::endl;
        Log << "HyperionConfig: NB Channels=" << enabledPorts << std::endl;

        for (Json::ArrayIndex c = 0; c < channels.size(); ++c) {
            if (!isTrue(channels[c], "Enabled"))
                continue;
            // The number belongs to the interrogator channel and is shared by its ports: channel 2
            // with ports 1 and 3 enabled gives two Channel objects, both with logicalChannel 2.
            const uint8_t logicalChannel = uint8_t(integer(channels[c], "ChannelNumber"));
            const Json::Value& ports = channels[c]["Ports"]["PortConfiguration"];
            for (Json::ArrayIndex p = 0; p < ports.size(); ++p) {
                if (!isTrue(ports[p], "Enabled"))
                    continue;
                std::unique_ptr<Channel> channel(new Channel);
                channel->logicalChannel = logicalChannel;
                channel->logicalPort = uint8_t(integer(ports[p], "PortNumber"));
                // The plain pointer outlives the release below, because registerChannel hands the
                // object to m_channels, and the sensors are attached to it there.
                Channel* registered = channel.get();
                registerChannel(channel.release());
                registerSensors(registered, ports[p]["Sensors"]["SensorConfiguration"]);
            }
        }

        // Group names are not used further; one group alone is as good as
        // a list.
        forEach(conf["TransducerManagerConfiguration"]["Groups"]["TransducerGroup"],
                [this](const Json::Value& group) { m_groupNames.push_back(text(group, "Name")); });

        registerTransducers(conf["Transducers"]["Transducer"]);

        // Compiled after every transducer is registered, since a formula may name the ID of a
        // transducer that comes later in the file. Both tables are attached before compiling
        // because that is when names are resolved.
        for (const std::unique_ptr<Transducer>& t : m_transducers) {
            for (const std::unique_ptr<SubExpression>& sub : t->subExpressions) {
                sub->compiledExpression.register_symbol_table(m_symbolTable);
                sub->compiledExpression.register_symbol_table(t->symbolTable);
                if (!compileExpression(sub->expression, sub->compiledExpression, error))
                    return false;
            }
            t->compiledExpression.register_symbol_table(m_symbolTable);
            t->compiledExpression.register_symbol_table(t->symbolTable);
            if (!compileExpression(t->expression, t->compiledExpression, error))
                return false;
        }
    } catch (const std::exception& e) {
        error << "Error in Json:" << e.what();
        return false;
    }
    // Comes last because the links need all sensors and all transducers to be present.
    index();
    return true;
}

// Takes ownership of `channel`; the caller must not delete it. m_nbChannels is kept equal to the
// size of m_channels.
void HyperionConfig::registerChannel(Channel* channel)
{
    m_channels.emplace_back(channel);
    ++m_nbChannels;
    m_indexed = false;
}

void HyperionConfig::registerSensors(Channel* channel, const Json::Value& sensors)
{
    forEach(sensors, [&](const Json::Value& sensor) { registerSensor(channel, sensor); });
}

void HyperionConfig::registerSensor(Channel* channel, const Json::Value& sensor)
{
    // Everything is read before the sensor is bound: a malformed entry
    // leaves nothing behind.
    std::unique_ptr<FBG> fbg(new FBG);
    fbg->name = text(sensor, "Name");
    fbg->reference = number(sensor, "Reference");
    fbg->waveLenMin = number(sensor, "WavelengthMinimum");
    fbg->waveLenMax = number(sensor, "WavelengthMaximum");
    // The table refers to the value inside the heap object, so moving the unique_ptr into the
    // list, or growing the list, does not disturb the binding.
    m_symbolTable.add_variable(fbg->name, fbg->value);
    channel->fbgs.push_back(std::move(fbg));
    // The index holds one formulas entry per sensor and is read by sensor position; without a
    // rebuild, the position of a sensor added later would lie past its end.
    m_indexed = false;
}

void HyperionConfig::registerTransducers(const Json::Value& transducers)
{
    forEach(transducers, [this](const Json::Value& t) { registerTransducer(t); });
}

void HyperionConfig::registerTransducer(const Json::Value& json)
{
    // An inactive transducer is not bound either, so its ID is no symbol for the other formulas.
    // The test also stops anything that is not an object, which the key lookups below rely on.
    if (!isTrue(json, "IsActive"))
        return;
    // Bound in the shared table only once complete: a malformed entry
    // leaves no reference to its values behind.
    std::unique_ptr<Transducer> t(new Transducer);
    // Set before the constants are read, as the log line for a zero sensor constant names the
    // transducer by it.
    t->ID = text(json, "ID");
    t->expression = text(json, "Expression");
    registerTransducerConstants(t.get(), json["ExpressionConstants"]["TransducerConstant"]);
    registerTransducerSensorConstants(t.get(), json["SensorConstants"]["TransducerConstant"]);
    registerTransducerSubExpressions(t.get(), json["SubExpressions"]["SubExpression"]);
    const std::string type = text(json, "MeasurementType");
    // An unknown type is logged and does not reject the transducer, whose formula is compiled and
    // evaluated like the others.
    if (!measurementTypeOf(type, t->measurementType)) {
        Log << "Hyperion: Unsupported measurement type:" << type << std::endl;
        t->measurementType = Unsupported;
    }
    m_symbolTable.add_variable(t->ID, t->value);
    m_transducers.push_back(std::move(t));
    m_indexed = false;
}

void HyperionConfig::registerTransducerConstants(Transducer* transducer, const Json::Value& constants)
{
    forEach(constants, [&](const Json::Value& c) { registerTransducerConstant(transducer, c); });
}

void HyperionConfig::registerTransducerConstant(Transducer* transducer, const Json::Value& constant)
{
    const std::string name = text(constant, "Name");
    double value = number(constant, "Value");
    transducer->symbolTable.add_constant(name, value);
}

void HyperionConfig::registerTransducerSensorConstants(Transducer* transducer, const Json::Value& constants)
{
    forEach(constants, [&](const Json::Value& c) { registerTransducerSensorConstant(transducer, c); });
}

void HyperionConfig::registerTransducerSensorConstant(Transducer* transducer, const Json::Value& constant)
{
    const std::string name = text(constant, "Name");
    const double value = number(constant, "Value");
    // "S1_0" gives the base "S1" and so the variables S1_D, S1_N and S1_F. The base must equal a
    // sensor's name exactly, since index() looks the entry up by that name; otherwise the
    // deviations stay NaN.
    const std::string base = name.size() < 2 ? name : name.substr(0, name.size() - 2);
    SensorFormulas& f = transducer->sensorFormulas[base];
    f.value_0 = value;
    f.value_D = f.value_N = f.value_F = NAN;
    if (value == 0)
        Log << "HyperionConfig: sensor constant " << name << " of " << transducer->ID << " is 0: " << base
            << "_N stays NaN" << std::endl;
    transducer->symbolTable.add_constant(name, f.value_0);
    transducer->symbolTable.add_variable(base + "_D", f.value_D);
    transducer->symbolTable.add_variable(base + "_N", f.value_N);
    transducer->symbolTable.add_variable(base + "_F", f.value_F);
}

void HyperionConfig::registerTransducerSubExpressions(Transducer* transducer, const Json::Value& subExpressions)
{
    forEach(subExpressions, [&](const Json::Value& s) { registerTransducerSubExpression(transducer, s); });
}

void HyperionConfig::registerTransducerSubExpression(Transducer* transducer, const Json::Value& json)
{
    std::unique_ptr<SubExpression> sub(new SubExpression);
    sub->ID = text(json, "ID");
    sub->expression = text(json, "Expression");
    // Bound here, before readConfig compiles anything, so that the transducer's formula and its
    // other sub-expressions can use the ID.
    transducer->symbolTable.add_variable(sub->ID, sub->value);
    transducer->subExpressions.push_back(std::move(sub));
}

bool HyperionConfig::compileExpression(const std::string& text, Expression& expression, std::stringstream& error)
{
    if (m_parser.compile(text, expression))
        return true;
    error << "Compile error: " << m_parser.error();
    return false;
}

// ---- Outputs ----

void HyperionConfig::selectEnabledTransducers(const Json::Value& names)
{
    // The list names what to switch off, so a null list, or one whose entries have no text under
    // "name", leaves every transducer enabled.
    std::unordered_set<std::string> unwanted;
    if (names.isArray())
        for (const Json::Value& entry : names)
            if (entry.isObject() && entry["name"].isString())
                unwanted.insert(text(entry, "name"));
    for (const std::unique_ptr<Transducer>& t : m_transducers)
        t->enabled = unwanted.count(t->ID) == 0;
}

void HyperionConfig::setTransducersUnits(NodeData* data)
{
    for (const std::unique_ptr<Transducer>& t : m_transducers)
        if (t->enabled)
            (*data)[t->ID].setUnit(unitOf(t->measurementType));
}

void HyperionConfig::setTransducersDecimals(NodeData* data)
{
    for (const std::unique_ptr<Transducer>& t : m_transducers) {
        if (!t->enabled)
            continue;
        NodeDataValue& value = (*data)[t->ID];
        value = float(NAN);
        if (t->measurementType == Strain)
            preferNoDecimals(value);
    }
}

void HyperionConfig::outputDefault(NodeData* data)
{
    for (const std::unique_ptr<Transducer>& t : m_transducers)
        if (t->enabled)
            (*data)[t->ID] = float(NAN);
}

void HyperionConfig::transducersToNodeData(NodeData* data)
{
    // Disabled transducers are passed over, so whatever `data` already holds under their IDs
    // stays. The value is narrowed from double to float here, after all computing is done.
    for (const std::unique_ptr<Transducer>& t : m_transducers)
        if (t->enabled)
            (*data)[t->ID] = float(t->value);
}

// ---- Per scan ----

void HyperionConfig::index()
{
    for (const std::unique_ptr<Channel>& channel : m_channels) {
        std::vector<FbgPeakAssigner::Window> windows;
        // Replaces the old links instead of adding to them, so rebuilding does not list a formula
        // twice.
        channel->formulas.assign(channel->fbgs.size(), {});
        for (size_t i = 0; i < channel->fbgs.size(); ++i) {
            const FBG& fbg = *channel->fbgs[i];
            // Windows, sensors and formulas share one position: window i of the assigner is
            // fbgs[i], and its links are formulas[i]. setChannelFBGsValues depends on this to go
            // from a peak to its sensor.
            windows.push_back({fbg.waveLenMin, fbg.waveLenMax});
            // One sensor may feed several transducers. Disabled ones are linked as well, so
            // changing the selection needs no new index; the scan checks `enabled` itself.
            for (const std::unique_ptr<Transducer>& t : m_transducers) {
                auto f = t->sensorFormulas.find(fbg.name);
                if (f != t->sensorFormulas.end())
                    channel->formulas[i].emplace_back(t.get(), &f->second);
            }
        }
        channel->assigner.setWindows(windows);
    }
    m_indexed = true;
}

void HyperionConfig::setChannelFBGsValues(Channel* channel, const std::vector<double>& peaks)
{
    // Covers registrations made after readConfig; the rebuild takes in all channels, not just this
    // one.
    if (!m_indexed)
        index();
    channel->assigner.assign(peaks.data(), peaks.size());
    for (const std::unique_ptr<FBG>& fbg : channel->fbgs)
        fbg->assigned = false;
    // In the order the peaks were taken, as each one lands.
    const std::vector<int32_t>& taker = channel->assigner.peakWindow();
    for (size_t k = 0; k < taker.size(); ++k) {
        if (taker[k] == FbgPeakAssigner::NONE)
            continue;
        const size_t i = size_t(taker[k]);
        const double peak = peaks[k];
        channel->fbgs[i]->value = peak;
        channel->fbgs[i]->assigned = true;
        for (const auto& link : channel->formulas[i]) {
            // Values of a disabled transducer are left as they were; once it is enabled again, the
            // next scan of the channel rewrites them.
            if (!link.first->enabled)
                continue;
            SensorFormulas& f = *link.second;
            // A reference of 1550 and a peak at 1551.55 give value_D = 1.55 and value_N = 0.001.
            f.value_D = peak - f.value_0;
            // A reference of 0 has no relative deviation.
            f.value_N = f.value_0 != 0 ? (peak - f.value_0) / f.value_0 : NAN;
        }
    }
    // Sensors without a peak are set to NaN, as otherwise the previous scan's peak would go on
    // feeding the formulas as if it were current.
    for (size_t i = 0; i < channel->fbgs.size(); ++i) {
        if (channel->fbgs[i]->assigned)
            continue;
        channel->fbgs[i]->value = NAN;
        for (const auto& link : channel->formulas[i])
            if (link.first->enabled)
                link.second->value_D = link.second->value_N = NAN;
    }
}

void HyperionConfig::evaluateTranducers()
{
    for (const std::unique_ptr<Transducer>& t : m_transducers) {
        // A disabled transducer keeps its last value, NaN if it was never evaluated, and an
        // enabled formula that names its ID reads that value.
        if (!t->enabled)
            continue;
        // Sub-expressions go first because the formula reads their stored values. They run in file
        // order, so one that names a later one gets that one's result from the previous
        // evaluation, or NaN the first time.
        for (const std::unique_ptr<SubExpression>& sub : t->subExpressions)
            sub->value = sub->compiledExpression.value();
        t->value = t->compiledExpression.value();
    }
}
