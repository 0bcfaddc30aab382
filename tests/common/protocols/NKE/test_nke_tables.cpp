// The parser of the NKE processor's Variables.csv.

#include "protocols/NKE/NkeFtp.h"
#include "tests/common/support/StderrCapture.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <map>

namespace {

// A line of 19 fields (the unread ones "x").
std::string row(const std::string& number, const std::string& name, const std::string& unit,
                const std::string& group, const std::string& kind, const std::string& format, char sep = ';')
{
    std::vector<std::string> f(19, "x");
    // The indexes are the column positions in HEADER: NumVar 0, Name 2, Unit 3, Group 8, Kind 11,
    // Format 12.
    f[0] = number;
    f[2] = name;
    f[3] = unit;
    f[8] = group;
    f[11] = kind;
    f[12] = format;
    std::string line;
    // A separator precedes each field but the first, so 19 fields carry 18 separators and no
    // trailing one. The caller adds the line end, which lets one case use "\r\n".
    for (size_t i = 0; i < f.size(); ++i)
        line += (i ? std::string(1, sep) : "") + f[i];
    return line;
}

const std::string HEADER = "NumVar;Chan;Name;Unit;a;b;c;d;Group;e;f;Kind;Format;g;h;i;j;k;l\n";

bool parse(const std::string& text, NkeVars& vars)
{
    // QBuffer reads from this array without copying it, so the array is declared first and
    // outlives the buffer.
    QByteArray bytes(text.data(), int(text.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return NkeFtp::parseNkeVars(buffer, vars);
}

std::string describe(const NkeVars& vars)
{
    // Sorting by number makes the text independent of the iteration order of NkeVars. The pointers
    // refer into `vars`.
    std::map<uint16_t, const NkeVar*> sorted;
    for (const auto& v : vars)
        sorted[v.first] = &v.second;
    std::string out;
    // An entry reads number:name/decimals/unit/category/group and ends in a space. The last two
    // are printed as integers, so renumbering those constants changes the expected texts.
    for (const auto& v : sorted)
        out += std::to_string(v.first) + ":" + v.second->name + "/" + std::to_string(v.second->decimals) + "/" +
               PhysicalUnit::_unitName(v.second->unit) + "/" + std::to_string(int(v.second->categogy)) + "/" +
               std::to_string(int(v.second->group)) + " ";
    return out;
}

} // namespace

TEST(NkeTables, SplitLine)
{
    // Leading separators are dropped, an inner empty field is kept, and a final separator opens no
    // further field: "a;;" gives "a" and "". The line end is not stripped and can form a field of
    // its own.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {";a;;b;\n", {"a", "", "b", "\n"}},
        {";;a;b;", {"a", "b"}},
        {"a;;", {"a", ""}},
        {";;;", {}},
        {"", {}},
        {"a", {"a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NkeFtp::splitLine(c.first, ";"), c.second) << c.first;
}

TEST(NkeTables, VariableLines)
{
    // 255 characters holding variable 30, then the rest of that line, read
    // as the next piece: it defines variable 40.
    std::string longLine = row("30", "Long", "", "NAV", "K", "%4.1f") + ";";
    // Padding to 254 characters plus the ";" makes the first piece exactly 255 long, so row 40
    // starts at the first character of the next piece.
    longLine += std::string(255 - longLine.size() - 1, 'p') + ";";
    longLine += row("40", "Rest", "V", "NAV", "K", "%4.1f") + "\n";
    struct Case {
        const char* what;
        std::string lines;
        std::string expected;
    } cases[] = {
        {"units by text, quirks kept",
         row("21", " Boat Speed ", "Nd", "BASE", "DEG", "%4.1f") + "\n" + row("22", "Depth", "m", "NAV", "K", "%5.2f") +
             "\n" + row("23", "Accel", "g", "ATTITUDE", "MpS2", "%d") + "\n" +
             row("24", "Baro", "hPa", "METEO", "K", "%3d") + "\n",
         "21:BoatSpeed/1/NAUTICAL_KNOTS/0/1 22:Depth/2/FEET/0/4 23:Accel/0/METERS_PER_SQUARE_SECOND/0/11 "
         "24:Baro/0/PASCAL/0/7 "},
        {"units by kind",
         row("25", "Rate", "", "PILOT", "DEGpS_YAW", "%4.1f") + "\n" + row("26", "Angle", "", "pilot", "DEG_X", "") +
             "\n" + row("27", "G", "", "", "MpS2", "") + "\n" + row("28", "Freq", "", "", "HERTZ", "") + "\n" +
             row("29", "Temp", "", "", "DF", "") + "\n" + row("31", "None", "", "", "XYZ", "") + "\n",
         "25:Rate/1/ANGULAR_DEGREES_PER_SECOND/0/14 26:Angle/0/ANGULAR_DEGREES/0/0 27:G/0/GRAVITY_ACCELERATION/0/0 "
         "28:Freq/0/HERTZ/0/0 29:Temp/0/FARENHEIT/0/0 31:None/0/UNSET/0/0 "},
        {"number ranges",
         row("20", "A", "", "", "K", "") + "\n" + row("21", "B", "", "", "K", "") + "\n" + row("255", "C", "", "", "K", "") +
             "\n" + row("256", "D", "", "", "K", "") + "\n" + row("511", "E", "", "", "K", "") + "\n" +
             row("512", "F", "", "", "K", "") + "\n" + row("700", "G", "", "", "K", "") + "\n" +
             row("701", "H", "", "", "K", "") + "\n" + row("65557", "I", "", "", "K", "") + "\n",
         "21:I/0/UNSET/0/0 255:C/0/UNSET/0/0 256:D/0/UNSET/1/0 511:E/0/UNSET/1/0 512:F/0/UNSET/2/0 "
         "700:G/0/UNSET/2/0 "},
        {"lines that define nothing",
         row("40", "-Minus", "", "", "K", "") + "\n" + row("41", "_Under", "", "", "K", "") + "\n" +
             row("42", " \t ", "", "", "K", "") + "\n" + row("43", "NoKind", "", "", "", "") + "\n" +
             row("", "NoNumber", "", "", "K", "") + "\n" + row("44", "", "", "", "K", "") + "\n" +
             row("45", "Short", "", "", "K", "").substr(0, row("45", "Short", "", "", "K", "").rfind(';')) + "\n",
         ""},
        {"crlf", row("50", "Crlf", "V", "ENERGY", "K", "%5.2f") + "\r\n", "50:Crlf/2/VOLTS/0/8 "},
        {"later line replaces", row("60", "One", "", "", "K", "") + "\n" + row("60", "Two", "W", "", "K", "") + "\n",
         "60:Two/0/WATT/0/0 "},
        {"long line", longLine, "30:Long/1/UNSET/0/4 40:Rest/1/VOLTS/0/4 "},
    };
    for (const Case& c : cases) {
        // Each case starts from a new table. The parse must succeed even when no row defines a
        // variable: unusable rows are skipped without failing the whole text.
        NkeVars vars;
        EXPECT_TRUE(parse(HEADER + c.lines, vars)) << c.what;
        EXPECT_EQ(describe(vars), c.expected) << c.what;
    }
}

TEST(NkeTables, SeparatorOfTheFirstLine)
{
    NkeVars vars;
    // Six header columns are enough here, although the rows have 19. The comma found in the header
    // holds for all rows, so the semicolon row stays a single field and defines nothing.
    std::string comma = "NumVar,Chan,Name,Unit,a,b\n" + row("21", "Speed", "Kt", "RACE", "K", "%4.2f", ',') + "\n" +
                        row("22", "Semi", "Kt", "RACE", "K", "%4.2f", ';') + "\n";
    ASSERT_TRUE(parse(comma, vars));
    EXPECT_EQ(describe(vars), "21:Speed/2/NAUTICAL_KNOTS/0/3 ");

    // `vars` still holds variable 21 from the comma text, so the empty result also shows that a
    // parse discards earlier entries.
    ASSERT_TRUE(parse(HEADER, vars));
    EXPECT_TRUE(vars.empty()) << "a header alone gives an empty table";

    // Capturing starts here so that only the three refused inputs below can add lines.
    testsupport::StderrCapture capture;
    // This short header and the empty input log the same message, hence the repeat notice as the
    // second line.
    EXPECT_FALSE(parse("NumVar;Chan;Name\n", vars));
    EXPECT_FALSE(parse("", vars));
    // The logged text quotes this header without its "\r\n".
    EXPECT_FALSE(parse("NumVar|Chan|Name|Unit|a|b\r\n", vars));
    capture.restore();
    const std::vector<std::string> lines = capture.texts();
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    EXPECT_EQ(lines[0], "Cannot read variables.csv");
    // lines[1]: the logger's notice for a repeated line.
    EXPECT_EQ(lines[2], "Unknown NKE CSV separator : | From line : NumVar|Chan|Name|Unit|a|b");
}
