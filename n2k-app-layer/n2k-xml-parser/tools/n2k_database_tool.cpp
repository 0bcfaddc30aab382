// Preparation of the NMEA 2000 database outside the unit: checks a database,
// sorts a raw one into the order the reader expects, compresses and
// decompresses files, writes the C headers of a device's firmware, and tells whether the stack's source filter takes a
// PGN from a device type.
#include "N2kXmlParser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const USAGE =
    "usage: n2k_database_tool <command> <arguments>\n"
    "  check <database.xml>                  read it; exit 0 when without warning or error\n"
    "  sort <raw.xml> <sorted.xml>           write the database in the reader's order\n"
    "  zip <file> <compressed>               compress (4-byte big-endian length, then zlib)\n"
    "  unzip <compressed> <file>             decompress\n"
    "  filter <database.xml> <source> <pgn>  print whether source's devices send pgn\n"
    "  headers <database.xml> <directory>    write the firmware's C headers of the database\n"
    "  sources <database.xml> <directory>    write n2k_sources.json of the database\n";

bool number(const char* text, unsigned long max, unsigned long* value)
{
    char* end = nullptr;
    errno = 0;
    *value = strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-' && *value <= max;
}

int check(const QString& path)
{
    N2kXmlParser parser;
    if (!parser.setInputFile(path))
        return 1;
    return parser.parse() ? 0 : 1;
}

int sortFile(const QString& in, const QString& out)
{
    N2kXmlParser parser;
    if (!parser.setInputFile(in))
        return 1;
    if (!parser.sort())
        return 1;
    return parser.dumpXML(out) ? 0 : 1;
}

int filter(const QString& path, const char* sourceText, const char* pgnText)
{
    unsigned long source = 0, pgn = 0;
    if (!number(sourceText, 255, &source) || !number(pgnText, 0x1FFFF, &pgn)) {
        fprintf(stderr, "source 0..255 and PGN 0..131071 expected\n");
        return 2;
    }
    N2kXmlParser parser;
    if (!parser.setInputFile(path))
        return 1;
    parser.parse();
    const bool accepted = parser.SimulateLibN2kCallBackPGNfilter(quint8(source), quint32(pgn));
    printf("%s\n", accepted ? "accepted" : "refused");
    return 0;
}

// Writes files derived from a database: 0 when `write` gives 0. Warnings do
// not stop them; a database in error does (the writers refuse it).
int derive(const QString& path, int (N2kXmlParser::*write)(const QString&), const QString& outDir)
{
    N2kXmlParser parser;
    if (!parser.setInputFile(path))
        return 1;
    parser.parse();
    return (parser.*write)(outDir) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const QString command = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    auto arg = [argv](int i) { return QString::fromLocal8Bit(argv[i]); };
    if (command == "check" && argc == 3)
        return check(arg(2));
    if (command == "sort" && argc == 4)
        return sortFile(arg(2), arg(3));
    if (command == "zip" && argc == 4)
        return N2kXmlParser().zip(arg(2), arg(3)) ? 0 : 1;
    if (command == "unzip" && argc == 4)
        return N2kXmlParser().unZip(arg(2), arg(3)) ? 0 : 1;
    if (command == "filter" && argc == 5)
        return filter(arg(2), argv[3], argv[4]);
    if (command == "headers" && argc == 4)
        return derive(arg(2), &N2kXmlParser::convertToC, arg(3));
    if (command == "sources" && argc == 4)
        return derive(arg(2), &N2kXmlParser::createSourcesDefinitionJSON, arg(3));
    fputs(USAGE, stderr);
    return 2;
}
