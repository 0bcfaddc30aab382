// The bridge's frame layouts: key counts, every key once, empty cells where
// no key is, the starboard Doppler keys derived from the port ones, and rows
// a receiver's decoding relies on.

#include "nodes/tavix/TavixTables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace TavixTables;

namespace {

// Keys of a table, counted; keys must be unique and packed from column 0 on.
template <size_t Rows>
size_t countKeys(const char* const (&table)[Rows][COLUMNS], std::set<std::string>& seen, size_t lastColumn)
{
    size_t n = 0;
    for (size_t r = 0; r < Rows; ++r) {
        // Set at the first empty cell of a row; a key found after that is a gap. Code that walks a
        // row stops at the first empty key and would miss it.
        bool ended = false;
        for (size_t c = 0; c < COLUMNS; ++c) {
            const std::string key = table[r][c];
            // Columns past lastColumn must be empty even though the table has room for them, so a
            // stray key there fails the check and is left out of the count.
            if (key.empty() || c > lastColumn) {
                EXPECT_TRUE(key.empty()) << r << "," << c;
                ended = true;
                continue;
            }
            EXPECT_FALSE(ended) << "gap before " << key;
            // The insertion fails on a key already in the set, which also catches a repeat in
            // another row.
            EXPECT_TRUE(seen.insert(key).second) << key << " twice";
            ++n;
        }
    }
    return n;
}

} // namespace

TEST(TavixTables, InterrogatorLayouts)
{
    std::set<std::string> rb1, rb2;
    // 40 full frames of four keys and one of three make 163; for the second layout, 44 full frames
    // and a single key make 177. Each layout has its own set, so uniqueness is asked within a
    // layout, not between the two.
    EXPECT_EQ(countKeys(keys_hyp_rb1, rb1, INTERROGATOR_SLOTS - 1), 163u);
    EXPECT_EQ(countKeys(keys_hyp_rb2, rb2, INTERROGATOR_SLOTS - 1), 177u);
    // Only the last frame of each layout is short.
    EXPECT_EQ(std::string(keys_hyp_rb1[40][0]), "TFibreOpticWing1PO");
    EXPECT_EQ(std::string(keys_hyp_rb1[40][2]), "rStrainP45Wing2PI12_Umu");
    EXPECT_EQ(std::string(keys_hyp_rb1[40][3]), "");
    EXPECT_EQ(std::string(keys_hyp_rb2[44][0]), "TFibreOpticRudder");
    EXPECT_EQ(std::string(keys_hyp_rb2[44][1]), "");
    EXPECT_EQ(std::string(keys_hyp_rb1[0][0]), "rStrainZeroMast1P01_Umu");
    // Row 0x2A goes out as identifier 0x52A, with slot 3 in bytes 6 and 7.
    EXPECT_EQ(std::string(keys_hyp_rb2[0x2A][3]), "rStrainZeroWingPO14_Umu");
    // Temperatures are the keys naming a fibre temperature.
    size_t temperatures = 0;
    // Each true adds one. The other 143 keys of this layout are therefore encoded as strains.
    for (const std::string& k : rb1)
        temperatures += isTemperature(k.c_str());
    EXPECT_EQ(temperatures, 20u);
    EXPECT_TRUE(isTemperature("TFibreOpticMast1P"));
    EXPECT_FALSE(isTemperature("rStrainZeroMast1P01_Umu"));
    // The match is case-sensitive; a key spelled this way would be scaled as a strain.
    EXPECT_FALSE(isTemperature("TfibreOpticMast1P"));
}

TEST(TavixTables, DopplerLayouts)
{
    std::set<std::string> port;
    EXPECT_EQ(countKeys(keys_dvlP, port, COLUMNS - 1), 85u);
    size_t starboard = 0;
    for (size_t r = 0; r < DVL_ROWS; ++r)
        for (size_t c = 0; c < COLUMNS; ++c) {
            // A copy, because the expected starboard key is made from it in place below.
            std::string p = keys_dvlP[r][c];
            const std::string& s = keys_dvlS()[r][c];
            EXPECT_EQ(s.find("DVLP"), std::string::npos) << s;
            EXPECT_EQ(s.empty(), p.empty());
            if (p.empty())
                continue;
            // Counted so that the comparison is known to have covered all 85 keys and not passed
            // over an empty table.
            ++starboard;
            EXPECT_NE(p.find("DVLP"), std::string::npos) << p;
            // For example, aBrgDVLP becomes aBrgDVLS; the rest of the key stays as it is.
            p.replace(p.find("DVLP"), 4, "DVLS");
            EXPECT_EQ(s, p);
        }
    EXPECT_EQ(starboard, 85u);

    struct Cell {
        size_t row, column;
        const char* key;
        float offset, slope;
    };
    // A value is offset + code x slope. For aPitchDVLP, code 32767 gives 0. For dazDVLP, 0 sits at
    // 21.5 / 1e-8 = 2150000000, far beyond 16 bits.
    const Cell cells[] = {
        {0, 1, "aBrgDVLP", 0.0f, 0.0001f},
        {0, 2, "aPitchDVLP", -3.2767f, 0.0001f},
        {1, 5, "VBatteryDVLP", 0.0f, 0.001f},
        {2, 3, "TDVLP", -327.67f, 0.01f},
        {3, 0, "d2xDVLP", -19.6602f, 0.0006f},
        {4, 0, "rVelocityScalingDVLP", -127.0f, 1.0f},
        {5, 0, "dxDVLP1_RTwater", -10.000641f, 0.000763f},
        {9, 3, "dzDVLP5B_RTwater", -20.020638f, 0.000611f},
        {11, 0, "dazDVLP", -21.5f, 1e-8f},
        {11, 1, "pDVLP", 0.0f, 10.0f},
        {14, 3, "rAmplitudeDVLP45_UdB", 0.0f, 0.5f},
        {14, 4, "rCorrelationDVLP11", 0.0f, 0.004f},
        {16, 7, "rCorrelationDVLP45", 0.0f, 0.004f},
    };
    for (const Cell& c : cells) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(std::string(keys_dvlP[c.row][c.column]), c.key);
        // Exact comparison works because both sides are float constants that went through no
        // arithmetic.
        EXPECT_EQ(offset_dvl[c.row][c.column], c.offset);
        EXPECT_EQ(slope_dvl[c.row][c.column], c.slope);
    }
    // A slope must be non-zero exactly where there is a key, since encoding divides by it; this
    // catches a key added without its scale, or a scale without a key.
    for (size_t r = 0; r < DVL_ROWS; ++r)
        for (size_t c = 0; c < COLUMNS; ++c)
            EXPECT_EQ(slope_dvl[r][c] != 0.0f, *keys_dvlP[r][c] != '\0') << r << "," << c;
    // One row of each of the five kinds. The kind sets how a row's values are laid out in the
    // eight bytes, so a shifted entry would garble the frame even with correct keys and scales.
    EXPECT_EQ(kind_dvl[1], DvlKind::CellConfiguration);
    EXPECT_EQ(kind_dvl[4], DvlKind::Status);
    EXPECT_EQ(kind_dvl[10], DvlKind::Fields32);
    EXPECT_EQ(kind_dvl[12], DvlKind::Fields8);
    EXPECT_EQ(kind_dvl[5], DvlKind::Fields16);
}
