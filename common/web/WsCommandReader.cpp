#include "web/WsCommandReader.h"

#include "utils/JsonInput.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstring>

namespace WsCommandReader {

namespace {

// The reader's events, as they come: the root, its members, and inside a
// command's member what it keeps.
class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler>
{
public:
    Handler(Message& out, const Command* commands, size_t count) : m_out(out), m_commands(commands), m_count(count)
    {
        m_out.commands.assign(count, Member());
    }

    bool tooDeep() const { return m_tooDeep; }
    bool rootObject() const { return m_rootObject; }

    bool Null() { return scalar(Json::Value()); }
    bool Bool(bool b) { return scalar(Json::Value(b)); }
    bool Int(int i) { return integer(i); }
    bool Uint(unsigned u) { return integer(int64_t(u)); }
    bool Int64(int64_t i) { return integer(i); }
    bool Uint64(uint64_t u)
    {
        // Beyond the signed range only an unsigned value holds it, as in a
        // document of the JSON library.
        if (u > uint64_t(INT64_MAX)) {
            if (m_mode == Mode::IDS && m_depth == 2) {
                m_member->addId(uint16_t(u));
                return true;
            }
            return scalar(Json::Value(Json::LargestUInt(u)));
        }
        return integer(int64_t(u));
    }
    bool Double(double d)
    {
        if (m_mode == Mode::IDS && m_depth == 2) {
            // A whole number written as a fraction or with an exponent
            // ("3.0", "3e0") names an identifier too, kept in 16 bits as
            // any identifier.
            if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d)
                m_member->addId(uint16_t(uint64_t(d)));
            return true;
        }
        return scalar(Json::Value(d));
    }
    bool String(const char* s, rapidjson::SizeType n, bool)
    {
        return scalar(Json::Value(s, s + n));
    }
    bool Key(const char* s, rapidjson::SizeType n, bool)
    {
        if (m_depth == 1 && m_rootObject) {
            ++m_out.rootMembers;
            m_current = nullptr;
            for (size_t i = 0; i < m_count; ++i)
                if (strlen(m_commands[i].name) == n && memcmp(m_commands[i].name, s, n) == 0)
                    m_current = &m_commands[i];
        } else if (m_mode == Mode::BUILD) {
            m_key.assign(s, n);
        }
        return true;
    }
    bool StartObject() { return open(Json::objectValue); }
    bool StartArray() { return open(Json::arrayValue); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    enum class Mode {
        SKIP,  // nothing of this is kept
        BUILD, // a command's value, as a document
        IDS,   // a command's identifier list
    };

    // A value begins at the current depth: the root, a member of the root
    // (which starts a command's member when it names one), or a value inside
    // a member.
    void begin(Json::ValueType type)
    {
        if (m_depth == 0) {
            m_rootObject = type == Json::objectValue;
            return;
        }
        if (m_depth != 1 || !m_rootObject)
            return;
        m_mode = Mode::SKIP;
        if (!m_current)
            return;
        // A repeated name: the last one wins.
        Member& member = m_out.commands[size_t(m_current - m_commands)];
        member = Member();
        member.present = true;
        m_member = &member;
        m_values = 0;
        m_stack.clear();
        if (m_current->idList && type == Json::arrayValue) {
            member.isIdList = true;
            m_mode = Mode::IDS;
        } else {
            m_mode = Mode::BUILD;
        }
    }

    bool integer(int64_t i)
    {
        if (m_mode == Mode::IDS && m_depth == 2) {
            // An identifier is kept in its low 16 bits (70005 names 4469),
            // as in the routes' parameters.
            if (i >= 0)
                m_member->addId(uint16_t(i));
            return true;
        }
        return scalar(Json::Value(Json::LargestInt(i)));
    }

    bool scalar(Json::Value&& v)
    {
        begin(v.type());
        if (m_mode == Mode::BUILD)
            add(std::move(v));
        return true;
    }

    bool open(Json::ValueType type)
    {
        if (m_depth >= JsonInput::MAX_DEPTH) {
            m_tooDeep = true;
            return false;
        }
        begin(type);
        if (m_mode == Mode::BUILD) {
            Json::Value* added = add(Json::Value(type));
            if (added)
                m_stack.push_back(added);
        }
        ++m_depth;
        return true;
    }

    bool close()
    {
        --m_depth;
        if (m_mode == Mode::BUILD && !m_stack.empty())
            m_stack.pop_back();
        if (m_depth == 1)
            m_mode = Mode::SKIP;
        return true;
    }

    // Adds `v` where the command's value is being built; null once the value
    // has become larger than a command's value is.
    Json::Value* add(Json::Value&& v)
    {
        if (++m_values > MAX_COMMAND_VALUES) {
            m_member->tooLarge = true;
            m_member->value = Json::Value();
            m_stack.clear();
            m_mode = Mode::SKIP;
            return nullptr;
        }
        if (m_stack.empty()) {
            m_member->value = std::move(v);
            return &m_member->value;
        }
        Json::Value& parent = *m_stack.back();
        if (parent.isArray())
            return &parent.append(std::move(v));
        return &(parent[m_key] = std::move(v));
    }

    Message& m_out;
    const Command* m_commands;
    size_t m_count;
    unsigned m_depth = 0;
    bool m_rootObject = false;
    bool m_tooDeep = false;
    const Command* m_current = nullptr; // the root member being read names it
    Mode m_mode = Mode::SKIP;
    Member* m_member = nullptr;
    size_t m_values = 0;
    std::vector<Json::Value*> m_stack; // the containers open in a built value
    std::string m_key;
};

} // namespace

Message read(const char* data, size_t length, const Command* commands, size_t count)
{
    Message out;
    Handler handler(out, commands, count);
    // Read in place, from a copy: texts are unescaped where they lie and
    // numbers read as they pass, so that the reader needs no stack of its
    // own (the packaged reader's stack does arithmetic on a null pointer
    // until it first grows). Its recursion follows the nesting, which the
    // handler bounds.
    std::string text(data, length);
    rapidjson::InsituStringStream stream(&text[0]);
    rapidjson::Reader reader;
    constexpr unsigned FLAGS =
        rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseCommentsFlag;
    const rapidjson::ParseResult result = reader.Parse<FLAGS>(stream, handler);
    if (handler.tooDeep()) {
        out = Message();
        out.error = "nesting deeper than " + std::to_string(JsonInput::MAX_DEPTH) + " levels";
        return out;
    }
    if (result.IsError()) {
        out = Message();
        out.error = "at byte " + std::to_string(result.Offset()) + ": " + rapidjson::GetParseError_En(result.Code());
        return out;
    }
    out.kind = handler.rootObject() ? Message::Kind::OBJECT : Message::Kind::NOT_OBJECT;
    if (out.kind == Message::Kind::NOT_OBJECT) {
        out.rootMembers = 0;
        out.commands.clear();
    }
    return out;
}

} // namespace WsCommandReader
