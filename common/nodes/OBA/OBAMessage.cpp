#include "nodes/OBA/OBAMessage.h"

#include "utils/Utils.h"

#include <cstring>

namespace OBAMessage {

namespace {

const size_t npos = std::string::npos;

// The text from `start` up to the next `stop` (or to the end); empty when
// `start` lies beyond the text.
std::string upTo(const std::string& text, size_t start, char stop)
{
    if (start >= text.size())
        return std::string();
    size_t end = text.find(stop, start);
    return text.substr(start, end == npos ? npos : end - start);
}

std::string rest(const std::string& text, size_t start)
{
    return start >= text.size() ? std::string() : text.substr(start);
}

// Position just after the first `tag`, or npos.
size_t after(const std::string& text, const char* tag, size_t from = 0)
{
    size_t at = text.find(tag, from);
    return at == npos ? npos : at + strlen(tag);
}

void setTime(const std::string& text, Sails& sails)
{
    size_t at = after(text, "@Time;");
    if (at == npos)
        return;
    sails.time = rest(text, at) + ".000";
    sails.hasTime = true;
}

void tagged(const std::string& text, size_t pos, Sails& s)
{
    size_t paren = text.find('(', pos);
    if (paren != npos) {
        s.main = text.substr(pos, paren - pos);
        s.mainReefs = upTo(text, paren + 1, ')');
    } else {
        s.main = upTo(text, pos, '@');
        s.mainReefs.clear();
    }
    size_t at = after(text, "@Jib;");
    if (at != npos)
        s.headSail = upTo(text, at, '@');
    at = after(text, "@Staysail;");
    if (at != npos)
        s.staySail = upTo(text, at, '@');
    at = after(text, "@Spinnaker;");
    if (at != npos) {
        size_t end = text.find('@', at);
        if (end != npos) {
            s.spinnaker = text.substr(at, end - at);
            setTime(text, s);
        } else {
            s.spinnaker = rest(text, at);
        }
    }
}

// Walks fields separated by one character; past the last separator the
// fields are empty.
struct Fields {
    const std::string& text;
    char separator;
    size_t cursor;
    // The field at the cursor; `found` tells whether a separator ended it.
    std::string next(bool* found = nullptr)
    {
        size_t end = cursor < text.size() ? text.find(separator, cursor) : npos;
        std::string field = end == npos ? rest(text, cursor) : text.substr(cursor, end - cursor);
        cursor = end == npos ? text.size() : end + 1;
        if (found)
            *found = end != npos;
        return field;
    }
};

void slashed(const std::string& text, size_t pos, Sails& s)
{
    Fields f{text, '/', pos};
    s.main = f.next();
    s.spinnaker = f.next();
    s.headSail = f.next();
    bool fourth = false;
    s.staySail = f.next(&fourth);
    if (!fourth)
        return;
    size_t at = text.find('@', f.cursor);
    if (at == npos) {
        s.mainReefs = rest(text, f.cursor);
        return;
    }
    s.mainReefs = text.substr(f.cursor, at - f.cursor);
    setTime(text, s);
}

void semicolons(const std::string& text, size_t pos, Sails& s)
{
    Fields f{text, ';', pos};
    s.main = f.next();
    s.mainReefs = f.next();
    s.headSail = f.next();
    // An empty field before the stay sail or the spinnaker is a spare ';'.
    auto skipSpare = [&] {
        if (f.cursor + 1 < text.size() && text[f.cursor] == ';')
            ++f.cursor;
    };
    skipSpare();
    s.staySail = f.next();
    skipSpare();
    s.spinnaker = f.next();
}

bool phaseStart(const std::string& text, size_t pos, Phase& p)
{
    size_t first = text.find('_', pos);
    if (first == npos)
        return false;
    if (text.find('_', first + 1) == npos) {
        p.subject.clear();
        p.startDate = rest(text, pos);
    } else {
        // Two characters (an order number) come before the subject.
        p.subject = first > pos + 2 ? text.substr(pos + 2, first - pos - 2) : std::string();
        p.startDate = rest(text, first + 1);
    }
    p.status = "Running";
    p.comment.clear();
    return true;
}

void phaseComment(const std::string& text, size_t pos, Phase& p)
{
    if (!p.subject.empty()) {
        const std::string key = p.subject + " ";
        size_t at = text.find(key, pos);
        if (at != npos) {
            p.comment = rest(text, at + key.size());
            return;
        }
    }
    p.comment.clear();
    size_t semi = text.find(';', pos);
    p.subject = semi == npos ? text : rest(text, semi + 1);
}

} // namespace

namespace {

Kind applyWhole(const std::string& text, Sails& sails, Phase& phase)
{
    size_t pos;
    if ((pos = after(text, "@Mainsail;")) != npos) {
        tagged(text, pos, sails);
        return Kind::Sails;
    }
    if ((pos = after(text, "@Sails;")) != npos) {
        slashed(text, pos, sails);
        return Kind::Sails;
    }
    if ((pos = after(text, "SAILSUP=")) != npos) {
        semicolons(text, pos, sails);
        return Kind::Sails;
    }
    if ((pos = after(text, "PHASESTART=")) != npos)
        return phaseStart(text, pos, phase) ? Kind::Phase : Kind::None;
    if (after(text, "PHASESTOP=") != npos) {
        phase.status = "Completed";
        return Kind::Phase;
    }
    if (after(text, "PHASECANCEL=") != npos) {
        phase.status = "Canceled";
        return Kind::Phase;
    }
    if ((pos = after(text, "PHASECOMMENT=")) != npos) {
        phaseComment(text, pos, phase);
        return Kind::Phase;
    }
    return Kind::None;
}

} // namespace

Kind apply(const std::string& text, Sails& sails, Phase& phase)
{
    Kind kind = applyWhole(text, sails, phase);
    // The records hold what the engine's text values keep, so a later
    // comment is matched against the subject as it was published; a cut
    // falls between whole UTF-8 characters.
    for (std::string* field : {&sails.main, &sails.mainReefs, &sails.headSail, &sails.staySail, &sails.spinnaker,
                               &sails.time, &phase.subject, &phase.startDate, &phase.status, &phase.comment})
        *field = Utils::utf8Prefix(*field, MAX_TEXT_LEN);
    return kind;
}

} // namespace OBAMessage
