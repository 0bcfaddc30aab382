// The "krf" add-on of the Node.js runtime: the information block and the
// variable list of a KRF recording, and its note, through information-only
// decoders. No state is kept between calls; each call builds its decoder on
// the heap (the header and tables are too large for a worker's stack).

#include "Decoder.h"

#include <json/json.h>
#include <napi.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace libkrf {

namespace {

std::unique_ptr<Decoder> infoDecoder(const std::string& path, bool readVariables)
{
    std::string none;
    return std::unique_ptr<Decoder>(
        new Decoder(path, false, false, 0, none, none, none, none, nullptr, true, readVariables));
}

Json::Value information(Decoder& d)
{
    Json::Value info(Json::objectValue);
    if (!d.m_lastError.empty())
        return info;
    info["start_monotonic"] = Json::UInt64(d.m_startMonoMs);
    info["end_monotonic"] = Json::UInt64(d.m_endMonoMs);
    info["start_real"] = Json::UInt64(d.m_startRealMs);
    info["end_real"] = Json::UInt64(d.m_endRealMs);
    info["note"] = d.note();
    info["maxFreq"] = double(d.m_header.logInfo.m_maxFreq);
    info["uncompressedSize"] = Json::UInt(d.m_totalBytes);
    info["closed"] = d.m_closed;
    info["version"] = Json::UInt(d.m_version);
    return info;
}

Napi::Value toJs(Napi::Env env, const Json::Value& v)
{
    switch (v.type()) {
    case Json::objectValue: {
        Napi::Object o = Napi::Object::New(env);
        for (const std::string& key : v.getMemberNames())
            o.Set(key, toJs(env, v[key]));
        return o;
    }
    case Json::arrayValue: {
        Napi::Array a = Napi::Array::New(env, v.size());
        for (Json::ArrayIndex i = 0; i < v.size(); ++i)
            a.Set(i, toJs(env, v[i]));
        return a;
    }
    case Json::booleanValue: return Napi::Boolean::New(env, v.asBool());
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return Napi::Number::New(env, v.asDouble());
    case Json::stringValue: return Napi::String::New(env, v.asString());
    default: return env.Null();
    }
}

// Runs a binding, turning a failure of ours into a JavaScript Error.
template <typename F>
Napi::Value guarded(const Napi::CallbackInfo& info, F body)
{
    try {
        return body();
    } catch (const Napi::Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Napi::Error::New(info.Env(), e.what());
    }
}

// A JavaScript string may hold a NUL byte, which the system would take as
// the end of a shorter path: such a path names no file (as in Node's fs).
const char* const NUL_IN_PATH = "Invalid file name: it holds a NUL byte";

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

} // namespace

Json::Value getKRFFileInfo(const std::string& path)
{
    if (holdsNul(path))
        return Json::Value(Json::objectValue);
    std::unique_ptr<Decoder> d = infoDecoder(path, false);
    return information(*d);
}

Json::Value getKRFFileInfoX(const std::string& path)
{
    if (holdsNul(path))
        return Json::Value(Json::objectValue);
    std::unique_ptr<Decoder> d = infoDecoder(path, true);
    Json::Value info = information(*d);
    if (info.empty())
        return info;
    Json::Value vars(Json::arrayValue);
    for (const VarDesc& v : d->getVariables()) {
        Json::Value entry(Json::objectValue);
        entry[std::to_string(v.id.raw)] = v.name;
        vars.append(entry);
    }
    info["vars"] = vars;
    return info;
}

// Throws std::runtime_error with the reason when the note was not written:
// a file that is not a recording of a known version, or a path holding a NUL
// byte, is left untouched.
void setKRFFileInfoNote(const std::string& path, const std::string& note)
{
    if (holdsNul(path))
        throw std::runtime_error(NUL_IN_PATH);
    std::unique_ptr<Decoder> d = infoDecoder(path, false);
    std::string error;
    if (!d->setNote(note, &error))
        throw std::runtime_error(error);
}

unsigned getKRFMaxNoteLen() { return KRF_NOTE_LEN; }

Napi::Value getKRFMaxNoteLenMethod(const Napi::CallbackInfo& info)
{
    return Napi::Number::New(info.Env(), getKRFMaxNoteLen());
}

namespace {

Napi::Value infoMethod(const Napi::CallbackInfo& info, Json::Value (*read)(const std::string&))
{
    if (info.Length() < 1)
        throw Napi::TypeError::New(info.Env(), "Wrong number of arguments");
    if (!info[0].IsString())
        throw Napi::TypeError::New(info.Env(), "Wrong argument type, expecting a file name");
    return guarded(info, [&] { return toJs(info.Env(), read(info[0].As<Napi::String>().Utf8Value())); });
}

} // namespace

Napi::Value getKRFInfoMethod(const Napi::CallbackInfo& info) { return infoMethod(info, getKRFFileInfo); }

Napi::Value getKRFInfoXMethod(const Napi::CallbackInfo& info) { return infoMethod(info, getKRFFileInfoX); }

Napi::Value setKRFInfoNoteMethod(const Napi::CallbackInfo& info)
{
    if (info.Length() < 2)
        throw Napi::TypeError::New(info.Env(), "Wrong number of arguments");
    if (!info[0].IsString() || !info[1].IsString())
        throw Napi::TypeError::New(info.Env(), "Wrong argument type, expecting a file name and a note");
    return guarded(info, [&] {
        setKRFFileInfoNote(info[0].As<Napi::String>().Utf8Value(), info[1].As<Napi::String>().Utf8Value());
        return info.Env().Undefined();
    });
}

Napi::Object init(Napi::Env env, Napi::Object exports)
{
    exports.Set("getKRFMaxNoteLen", Napi::Function::New(env, getKRFMaxNoteLenMethod, "getKRFMaxNoteLen"));
    exports.Set("getKRFInfo", Napi::Function::New(env, getKRFInfoMethod, "getKRFInfo"));
    exports.Set("getKRFInfoX", Napi::Function::New(env, getKRFInfoXMethod, "getKRFInfoX"));
    exports.Set("setKRFInfoNote", Napi::Function::New(env, setKRFInfoNoteMethod, "setKRFInfoNote"));
    return exports;
}

} // namespace libkrf

// The registration, under the module name "libkrf".
static Napi::Object registerLibkrf(Napi::Env env, Napi::Object exports) { return libkrf::init(env, exports); }
NODE_API_MODULE(libkrf, registerLibkrf)
