/*
 * Loads a JSON topology under size limits and gives tolerant access to what it holds. read()
 * bounds the text first, then the number of values, and parses only what passes both. elements()
 * then splits the root into graph elements, and member(), at() and portNumber() read their fields,
 * with an empty, null or zero result in place of an exception.
 */
#include "nodes/TopologyFile.h"

#include "utils/JsonInput.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace TopologyFile {

Result read(const std::string& path, Json::Value& root, std::string& errors)
{
    root = Json::Value();
    errors.clear();
    std::ifstream in(path, std::ios::binary);
    // A directory or an unreadable device opens but cannot be read: the same
    // as no file.
    if (!in.is_open() || (in.peek(), in.bad()))
        return Result::MISSING;
    // Read in blocks, never more than the limit (a device or a file that
    // grows has no size to ask first).
    std::string text;
    char block[65536];
    // The last block is usually short, which makes read() fail although bytes arrived; testing
    // gcount() as well keeps that tail. The next turn reads 0 bytes and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        if (text.size() + size_t(in.gcount()) > MAX_BYTES) {
            errors = "it is larger than " + std::to_string(MAX_BYTES) + " bytes";
            return Result::TOO_LARGE;
        }
        text.append(block, size_t(in.gcount()));
    }
    // Reaching the end sets only the eof and fail bits; bad() here means the device failed
    // partway, so the text is incomplete.
    if (in.bad()) {
        errors = "read error";
        return Result::INVALID;
    }
    if (JsonInput::valueCount(text.data(), text.data() + text.size(), MAX_VALUES) > MAX_VALUES) {
        errors = "it holds more than " + std::to_string(MAX_VALUES) + " values";
        return Result::TOO_LARGE;
    }
    JsonInput::Options options;
    // Text after the root value means a damaged or concatenated file, not a
    // topology to run.
    options.failIfExtra = true;
    if (!JsonInput::parse(text, root, errors, options))
        return Result::INVALID;
    return Result::OK;
}

std::vector<Json::Value> elements(Json::Value&& root)
{
    std::vector<Json::Value> out;
    if (root.isArray()) {
        out.resize(root.size());
        for (Json::ArrayIndex i = 0; i < root.size(); ++i)
            out[i].swap(root[i]);
    } else if (root.isObject()) {
        // getMemberNames() is sorted by name.
        for (const std::string& name : root.getMemberNames()) {
            // A null value is appended first and swapped with the member, so a large subtree
            // changes owner without being copied.
            out.emplace_back();
            out.back().swap(root[name]);
        }
    }
    root = Json::Value();
    return out;
}

std::vector<Json::Value> elements(const Json::Value& root)
{
    std::vector<Json::Value> out;
    if (root.isArray()) {
        for (const Json::Value& v : root)
            out.push_back(v);
    } else if (root.isObject()) {
        // getMemberNames() is sorted by name.
        for (const std::string& name : root.getMemberNames())
            out.push_back(root[name]);
    }
    return out;
}

std::string member(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return std::string();
    const Json::Value& v = at(object, key);
    if (v.isString() || v.isNumeric() || v.isBool())
        return v.asString();
    return std::string();
}

const Json::Value& at(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return Json::Value::nullSingleton();
    // find() adds nothing to the object when the key is absent. The reference returned points into
    // `object`, or to the shared null value, so it must not outlive the object.
    const Json::Value* v = object.find(key, key + strlen(key));
    return v ? *v : Json::Value::nullSingleton();
}

const Json::Value& at(const Json::Value& array, Json::ArrayIndex index)
{
    if (!array.isArray() || index >= array.size())
        return Json::Value::nullSingleton();
    return array[index];
}

uint8_t portNumber(const Json::Value& object, const char* key)
{
    const Json::Value& v = at(object, key);
    // Larger numbers wrap to 8 bits: 260 gives 4. Negative integers take the next branch, where -1
    // gives 255.
    if (v.isUInt64())
        return uint8_t(v.asUInt64() & 0xFF);
    if (v.isInt64())
        return uint8_t(uint64_t(v.asInt64()) & 0xFF);
    // Integral values were handled above, so this cuts fractions (2.7 gives 2); the upper bound
    // keeps the conversion to 64 bits defined.
    if (v.isDouble() && v.asDouble() > 0 && v.asDouble() < 1e18)
        return uint8_t(uint64_t(v.asDouble()) & 0xFF);
    if (v.isString())
        return uint8_t(strtoull(v.asCString(), nullptr, 10) & 0xFF);
    return 0;
}

} // namespace TopologyFile
