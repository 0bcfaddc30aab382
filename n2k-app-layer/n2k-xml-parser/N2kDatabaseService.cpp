#include "N2kDatabaseService.h"

#include "ApplicationServices.h"
#include "N2kXmlParser.h"
#include "application_logger/ApplicationLogger.h"

#include <QFileInfo>

namespace N2kDatabaseService {

namespace {

// A missing or faulty database still lets the unit start: every look-up then
// finds no message, and the log says why.
N2kXmlParser* create(const std::string& path)
{
    const QString file = QString::fromStdString(path);
    if (!QFileInfo::exists(file))
        Log << "WARNING, NMEA 2000 database " << path << " not found: no NMEA 2000 message is known" << std::endl;
    N2kXmlParser* parser = new N2kXmlParser(file);
    const bool clean = parser->parse();
    if (clean)
        Log << "NMEA 2000 database " << path << ": " << parser->MessageList.size() << " messages" << std::endl;
    else
        Log << "WARNING, NMEA 2000 database " << path << " read with " << parser->warnings() << " warnings"
            << (parser->hasError() ? " and an error" : "") << ": " << parser->MessageList.size() << " messages"
            << std::endl;
    return parser;
}

// The deletion hook installed before this one, which owns the codec.
void (*s_codecDelete)(N2kXmlParser*, N2kXmlCodec*) = nullptr;

// The database goes first, then the codec (through the hook it came with).
void destroy(N2kXmlParser* parser, N2kXmlCodec* codec)
{
    delete parser;
    if (s_codecDelete && codec)
        s_codecDelete(nullptr, codec);
}

} // namespace

void install()
{
    ApplicationServices::Hooks hooks = ApplicationServices::get();
    if (hooks.n2kDelete != destroy)
        s_codecDelete = hooks.n2kDelete;
    hooks.n2kParserCreate = create;
    hooks.n2kDelete = destroy;
    ApplicationServices::set(hooks);
}

} // namespace N2kDatabaseService
