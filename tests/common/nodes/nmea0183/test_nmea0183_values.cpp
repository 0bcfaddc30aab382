// Values of the NMEA 0183 decoder: settings, dispatch by the node's list,
// names, units and conversions, through the real parser host and plug-ins.

#include "Nmea0183TestUtil.h"
#include "nodes/NodeDataValueAdd.h"

#include <gtest/gtest.h>

#include <cmath>

namespace U = PhysicalUnit;

namespace {

// Holds 47 ids, as many as SettingsChooseOutputs expects from getPrefixes(). A new sentence type
// must be added here too, or the table tests below find no send for it. An id's index in the list
// is also the index of its output in m_outputs.
const char* ALL_IDS = R"({"sentences":["BWC","DBT","DPT","GGA","GLL","HDG","HDM","HDT","INDYN","KALVO","LWY","MOB",
  "MWV","OSD","PCBT","PENON","PGOEX","PHLIN","PHROT","PHSPD","PHTRO","PIXSE","PRDC","PRDID","PRDM","PSBGB","PSBGI",
  "PSXN","PTXT","RMB","RMC","TLB","TLL","TTM","VBW","VDM","VDO","VDR","VHW","VLW","VMNLA","VTG","VWR","XDR","XTE",
  "ZDA","ZTG"]})";

// The value `name` of the one send that `body` makes with every id listed.
SentValue decodeOne(const std::string& body, const char* name)
{
    // A new decoder for each call, so a value kept from an earlier sentence cannot make a row
    // pass.
    TestDecoder d(ALL_IDS);
    EXPECT_EQ(d.feed(nmeaSentence(body)), 1u);
    // The function returns a value, so a fatal ASSERT cannot be used here. The guard keeps
    // m_sent[0] and at() from being reached when there is nothing to read, and the caller goes on
    // with an empty SentValue.
    if (d.m_sent.size() != 1 || !d.m_sent[0].has(name)) {
        ADD_FAILURE() << "no single send with " << name;
        return SentValue{};
    }
    return d.m_sent[0].at(name);
}

} // namespace

TEST(Nmea0183Values, SettingsChooseOutputs)
{
    // A position is the zero-based index in the "sentences" array, and -1 means not listed.
    // Checksum validation is on when the settings leave it out.
    TestDecoder ok(R"({"sentences":["HDT","MWV","GGA"]})");
    EXPECT_EQ(ok.m_reason, "");
    EXPECT_EQ(ok.m_decoder.getPosition("GGA"), 2);
    EXPECT_EQ(ok.m_decoder.getPosition("RMC"), -1);
    EXPECT_TRUE(ok.m_decoder.checksumValidation());

    // An unknown id sets the reason but keeps its slot, so RMC stays at 2 and does not move up to
    // 1. The valid ids around it still get their positions.
    TestDecoder bad(R"({"sentences":["GGA","XYZ","RMC"]})");
    EXPECT_EQ(bad.m_reason, "Unsuported NMEA sentence");
    EXPECT_EQ(bad.m_decoder.getPosition("GGA"), 0);
    EXPECT_EQ(bad.m_decoder.getPosition("RMC"), 2);

    // With a plain string in place of the array no id is listed, so even a valid GGA sentence
    // counts as 0.
    TestDecoder notArray(R"({"sentences":"GGA"})");
    EXPECT_EQ(notArray.m_reason, "NMEA0183 sentence must be an array");
    EXPECT_EQ(notArray.feed(nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")), 0u);

    // For an id listed twice the last index wins: GGA stands at 0 and 2 and gets 2.
    TestDecoder twice(R"({"sentences":["GGA","HDT","GGA"],"checksumvalidation":false})");
    EXPECT_EQ(twice.m_decoder.getPosition("GGA"), 2);
    EXPECT_FALSE(twice.m_decoder.checksumValidation());
    // Without checking, a wrong checksum still decodes.
    EXPECT_EQ(twice.feed("$HEHDT,274.07,T*00\r\n"), 1u);

    Json::Value ids = Nmea0183Decoder::getPrefixes();
    ASSERT_EQ(ids.size(), 47u);
    EXPECT_EQ(ids[0].asString(), "BWC");
    EXPECT_EQ(ids[46].asString(), "ZTG");
    // Strictly less, so the loop catches a duplicate id as well as one out of order.
    for (Json::ArrayIndex i = 1; i < ids.size(); ++i)
        EXPECT_LT(ids[i - 1].asString(), ids[i].asString());
}

// One sentence, one value: name, value and unit.
TEST(Nmea0183Values, NamesUnitsAndConversions)
{
    struct Case {
        std::string body;
        const char* name;
        float value;
        U::UNIT unit;
    };
    // Angles to the left, to port or to the west turn negative, and relative wind is folded to
    // +/-180: 270 - 360 = -90. Wind speed becomes knots: 10 m/s is 19.438, 10 km/h is 10 / 1.852 =
    // 5.3996, 10 statute miles per hour is 8.6898. A heading wraps at 360, so 370.5 gives 10.5.
    // The unit field of TTM applies to its distances: 0.5 with K is 500 m, 1.5 with N is 1.5 *
    // 1852 = 2778 m. Its TCPA goes from minutes to seconds, 2.5 * 60 = 150.
    const Case cases[] = {
        {"IIMWV,270.0,R,10.0,M,A", "MWV_AWA", -90.0f, U::ANGULAR_DEGREES_180},
        {"IIMWV,270.0,R,10.0,M,A", "MWV_AWS", 19.438444f, U::NAUTICAL_KNOTS},
        {"IIMWV,45.0,T,10.0,K,A", "MWV_TWS", 5.399568f, U::NAUTICAL_KNOTS},
        {"IIMWV,45.0,T,10.0,S,A", "MWV_TWS", 8.689762f, U::NAUTICAL_KNOTS},
        {"IIVWR,30.0,L,12.0,N,6.2,M,22.2,K", "VWR_AWA", -30.0f, U::ANGULAR_DEGREES_180},
        {"HCHDG,98.3,2.0,W,12.6,E", "HDG_Deviation", -2.0f, U::ANGULAR_DEGREES},
        {"HCHDG,98.3,2.0,W,12.6,E", "HDG_Variation", 12.6f, U::ANGULAR_DEGREES},
        {"HCHDG,370.5,2.0,W,12.6,E", "HDG_Heading", 10.5f, U::ANGULAR_MAGNETIC_DEGREES},
        {"RATTM,11,1.5,13.6,T,10.0,20.0,T,0.5,2.5,N,TGT,T,,100021.00,A", "TTM_TargetDistance", 2778.0f, U::METERS},
        {"RATTM,11,1.5,13.6,T,10.0,20.0,T,0.5,2.5,N,TGT,T,,100021.00,A", "TTM_TargetSpeed", 5.144445f, U::METERS_PER_SECOND},
        {"RATTM,11,1.5,13.6,T,10.0,20.0,T,0.5,2.5,N,TGT,T,,100021.00,A", "TTM_TCPA", 150.0f, U::SECONDS},
        {"RATTM,11,1.5,13.6,T,10.0,20.0,T,0.5,2.5,K,TGT,T,,100021.00,A", "TTM_DCPA", 500.0f, U::METERS},
        {"IIXDR,C,21.5,C,AIRT,L,35,S,SALT", "XDR_AIRT", 21.5f, U::CELSIUS},
        {"IIXDR,C,21.5,C,AIRT,L,35,S,SALT", "XDR_SALT", 3.5f, U::PERCENT},
        {"IIXDR,G,7,,GEN", "XDR_GEN", 7.0f, U::UNSET},
        {"PHROT,120,A", "PHROT_RateOfTurn", 2.0f, U::ANGULAR_DEGREES_PER_SECOND},
        {"PHTRO,5.0,P,1.0,B", "PHTRO_PITCH", -5.0f, U::ANGULAR_DEGREES_180},
        {"PHTRO,5.0,P,1.0,B", "PHTRO_ROLL", -1.0f, U::ANGULAR_DEGREES_180},
        {"GPRMC,123519,A,4807.038,N,01131.000,W,022.4,084.4,230394,003.1,W", "RMC_COG_T", 84.4f, U::ANGULAR_TRUE_DEGREES},
        {"VWVHW,245.1,T,246.1,M,6.5,N,12.0,K", "VHW_Speed_kmh", 12.0f, U::KILOMETERS_PER_HOUR},
        {"VWVHW,245.1,T,246.1,M,6.5,N,12.0,K", "VHW_Heading_Mag", 246.1f, U::ANGULAR_MAGNETIC_DEGREES},
        {"RAOSD,35.1,A,36.0,P,10.0,P,15.3,0.1,N", "OSD_VesselSpeed", 5.144445f, U::METERS_PER_SECOND},
        {"SDDBT,7.8,f,2.4,M,1.3,F", "DBT_Depth_feet", 7.8f, U::FEET},
        {"IIVDR,182.5,T,180.0,M,1.2,N", "TideSetMag", 180.0f, U::ANGULAR_MAGNETIC_DEGREES},
        {"PRDM,2,-1525,1490,12345,87,41,48,125,301", "PRDM_SET2", -15.25f, U::ANGULAR_DEGREES_180},
        {"PENON,1,TT01,512,3.65,21.5,12,-3,498", "PENON_TT01_TEMP", 21.5f, U::CELSIUS},
    };
    // Some rows repeat a sentence to look at another value of the same send; the trace names the
    // sentence of a failing row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SentValue v = decodeOne(c.body, c.name);
        EXPECT_EQ(v.type, DataValue::Float);
        // The tolerance is 0.1 % of the expected value but at least 0.001: 2778 m may be off by
        // 2.778, and 2.0 degrees per second by 0.002.
        EXPECT_NEAR(v.f, c.value, 1e-3f * std::max(1.0f, std::fabs(c.value)));
        EXPECT_EQ(v.unit, c.unit);
    }
}

// Every latitude and longitude is a Double: 7 decimals hold (a float is off
// by up to 1e-5 degree near 180).
TEST(Nmea0183Values, EveryPositionKeepsDoublePrecision)
{
    struct Case {
        std::string body;
        const char* name;
        double value;
    };
    // Most sentences give degrees and minutes in one number: 5250.8776 is 52 + 50.8776 / 60 =
    // 52.84796, and S or W makes it negative. INDYN, PGOEX and PIXSE carry signed decimal degrees,
    // which must come through unchanged. Many longitudes lie near 180, where a float is coarsest.
    const Case cases[] = {
        {"GPGGA,123519,5250.8776,N,17959.259258,E,1,08,0.9,545.4,M,46.9,M,,", "GGA_Latitude", 52.84796},
        {"GPGGA,123519,5250.8776,N,17959.259258,E,1,08,0.9,545.4,M,46.9,M,,", "GGA_Longitude", 179.9876543},
        {"GPGLL,3352.129182,S,15112.55773,W,225444,A", "GLL_Latitude", -33.8688197},
        {"GPGLL,3352.129182,S,15112.55773,W,225444,A", "GLL_Longitude", -151.2092955},
        {"GPRMC,123519,A,4807.038,N,17959.259258,W,022.4,084.4,230394,003.1,W", "RMC_Longitude", -179.9876543},
        {"GPRMC,123519,A,4807.038,N,01131.000,W,022.4,084.4,230394,003.1,W", "RMC_Latitude", 48.1173},
        {"GPBWC,220516,5130.02,N,00046.34,W,213.8,T,218.0,M,0004.6,N,EGLM,A", "BWC_Latitude", 51.5003333333},
        {"GPBWC,220516,5130.02,N,17946.34,W,213.8,T,218.0,M,0004.6,N,EGLM,A", "BWC_Longitude", -179.7723333333},
        {"INDYN,47.712345,-179.361234,2.5,274.5,-3.2,1.1,0.5,-0.25,0.125,7.75", "INDYN_LONGITUDE", -179.361234},
        {"CRMOB,1A,A,104530.00,1,150326,104525.50,4807.038,S,17931.000,E,185.5,4.2,227123456,0", "MOB_Latitude",
         -48.1173},
        {"CRMOB,1A,A,104530.00,1,150326,104525.50,4807.038,S,17931.000,E,185.5,4.2,227123456,0", "MOB_Longitude",
         179.5166666667},
        {"PGOEX,47.123456,-3.654321,1.25,0.85,1.65,123.4,-5.5,2.25,120.0,18.5,0.12,1.1,-2.2,3.3,0.01,-0.02,9.81,270.0,"
         "-35.5,14.2,-28.0,19.9,0.5,1.5,2.5,3.5,4.5,5.5,6.5,-12.75",
         "PGOEX_LATITUDE", 47.123456},
        {"PIXSE,SUBGP1,123456.789,48.1234567,-174.7654321,12.5,-35.2,0.5,-1.25,0.02,6.4,181.5,-2.5,1.75,6.35,-0.15,"
         "1A2B3C4D,ABCDEF0123",
         "PIXSE_Longitude", -174.7654321},
        {"GPRMB,A,0.66,L,003,004,4917.24,N,17909.57,W,001.3,052.5,000.5,V", "RMB_DestWptLongitude", -179.1595},
        {"RATLL,01,4916.45,N,17911.12,W,TGT,225444,T,", "TLL_TargetLongitude", -179.1853333333},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SentValue v = decodeOne(c.body, c.name);
        EXPECT_EQ(v.type, DataValue::Double);
        // 1e-9 is thousands of times finer than a float's step at these sizes, so a conversion
        // that passes through float at any point fails here even if the final type is Double.
        EXPECT_NEAR(v.d, c.value, 1e-9);
        EXPECT_EQ(v.unit, U::ANGULAR_DEGREES_180);
    }
}

TEST(Nmea0183Values, TextsIntegersAndKinds)
{
    struct Case {
        std::string body;
        const char* name;
        const char* text; // String values
    };
    // Times get colons and three decimals, so .00 becomes .000. Short input is not rejected but
    // formatted as far as it goes: 1235 gives "12:35:". RMC puts "20" before its two-digit year,
    // so 94 reads 2094 and an empty date leaves just "20". ZDA has a four-digit year of its own.
    // The PIXSE status joins two words with a space, each cut to 8 characters: ABCDEF0123 becomes
    // ABCDEF01.
    const Case cases[] = {
        {"GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", "GGA_Time", "12:35:19.000"},
        {"GPGGA,123519.123,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", "GGA_Time", "12:35:19.123"},
        {"GPGGA,1235,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", "GGA_Time", "12:35:"},
        {"GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", "RMC_Date", "2094-03-23"},
        {"GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,,003.1,W", "RMC_Date", "20"},
        {"GPZDA,201530.00,17,05,2024,02,30", "ZDA_Date", "2024-05-17"},
        {"GPZDA,201530.00,17,05,2024,02,30", "ZDA_LocalTime", "02:30"},
        {"PIXSE,SUBGP1,123456.789,48.1234567,-4.7654321,12.5,-35.2,0.5,-1.25,0.02,6.4,181.5,-2.5,1.75,6.35,-0.15,1A2B3C4D,ABCDEF0123",
         "PIXSE_InsAlgoStatus", "1A2B3C4D ABCDEF01"},
        {"PHROT,35.6,A", "PHROT_Status", "A"},
        {"GPGLL,4916.45,N,12311.12,W,225444,A", "GLL_Status", "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TestDecoder d(ALL_IDS);
        // Fatal, because the next lines read the first send and would have nothing to read.
        ASSERT_EQ(d.feed(nmeaSentence(c.body)), 1u);
        ASSERT_TRUE(d.m_sent.at(0).has(c.name));
        EXPECT_EQ(d.m_sent[0].at(c.name).type, DataValue::String);
        EXPECT_EQ(d.m_sent[0].at(c.name).text, c.text);
    }

    TestDecoder d(ALL_IDS);
    d.feed(nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    const Sent& gga = d.m_sent.at(0);
    EXPECT_EQ(gga.at("GGA_Satellites").type, DataValue::Integer);
    EXPECT_EQ(gga.at("GGA_Satellites").i, 8);
    EXPECT_EQ(gga.at("GGA_Time").unit, U::TIME);
    EXPECT_EQ(gga.at("GGA_HorizontalDilution").unit, U::UNSET);
    // The position from the settings picks the output. Seven decimals are asked for display,
    // matching the precision the position test demands.
    const NodeData& ggaOut = *d.m_outputs[d.m_decoder.getPosition("GGA")];
    EXPECT_EQ(ggaOut.get("GGA_Latitude").getAdd()->getDevicePreferedDecimals(), 7);

    // The body brings its own "!" start character. The payload is kept as it came, as Opaque and
    // without the fill-bit field behind it. This is the decoder's second sentence, hence at(1).
    d.feed(nmeaSentence("!AIVDM,1,1,,A,13aEOK?P00PD2wVMdLDRhgvL289?,0"));
    const Sent& vdm = d.m_sent.at(1);
    EXPECT_EQ(vdm.at("VDM_Msg").type, DataValue::Opaque);
    EXPECT_EQ(vdm.at("VDM_Msg").text, "13aEOK?P00PD2wVMdLDRhgvL289?");
    EXPECT_EQ(vdm.at("VDM_AISChannel").text, "A");
    EXPECT_EQ(vdm.at("VDM_SentencesTotalNb").i, 1);

}

TEST(Nmea0183Values, MwvReferencesKeepEachOthersValues)
{
    // Both references share one output, and a send carries everything that output holds. The T
    // sentence writes only the TWA side, so the -90 from the R sentence must still be in the
    // second send.
    TestDecoder d(R"({"sentences":["MWV"]})");
    d.feed(nmeaSentence("IIMWV,270.0,R,10.0,M,A"));
    d.feed(nmeaSentence("IIMWV,45.0,T,12.0,N,A"));
    ASSERT_EQ(d.m_sent.size(), 2u);
    EXPECT_FLOAT_EQ(d.m_sent[1].at("MWV_TWA").f, 45.0f);
    EXPECT_FLOAT_EQ(d.m_sent[1].at("MWV_AWA").f, -90.0f);
}

TEST(Nmea0183Values, CachedInstancesAndSensors)
{
    TestDecoder d(R"({"sentences":["PRDM","PENON","PIXSE"]})");
    // The first field is the instance and becomes part of each name. The eight fields after it
    // make the eight values.
    d.feed(nmeaSentence("PRDM,3,-1525,1490,12345,87,41,48,125,301"));
    size_t afterFirst = d.m_outputs[0]->size();
    EXPECT_EQ(afterFirst, 8u);
    // The instance is reduced to 8 bits: 259 - 256 = 3. The values of PRDM_SET3 and PRDM_PWM3 are
    // therefore replaced, 100 hundredths giving 1.0, and no names are added.
    d.feed(nmeaSentence("PRDM,259,100,1490,12345,50,41,48,125,301"));
    EXPECT_EQ(d.m_outputs[0]->size(), 8u); // 259 is instance 3 again
    EXPECT_FLOAT_EQ(d.m_sent.back().at("PRDM_SET3").f, 1.0f);
    EXPECT_EQ(d.m_sent.back().at("PRDM_PWM3").i, 50);
    EXPECT_EQ(d.m_sent.back().at("PRDM_PWM3").unit, U::PERCENT);

    d.feed(nmeaSentence("PENON,1,TT01,512,3.65,21.5,12,-3,498"));
    d.feed(nmeaSentence("PENON,1,TT02,500,3.60,20.0,12,-3,490"));
    // Each sensor id makes six names, so two sensors give 12. The last send still holds TT01's 512
    // beside the new TT02 values.
    EXPECT_EQ(d.m_outputs[1]->size(), 12u);
    EXPECT_EQ(d.m_sent.back().at("PENON_TT02_DATA").i, 500);
    EXPECT_EQ(d.m_sent.back().at("PENON_TT01_DATA").i, 512);

    // Sensor ids have 10 characters: two that differ only in the last one
    // are two sensors. Longer ids are cut at 10.
    d.feed(nmeaSentence("PENON,1,TELLTALE01,101,3.5,20.0,1,2,3"));
    d.feed(nmeaSentence("PENON,1,TELLTALE02,102,3.5,20.0,1,2,3"));
    d.feed(nmeaSentence("PENON,1,TELLTALE03XYZ,103,3.5,20.0,1,2,3"));
    // Three more sensors of six names each: 12 + 18 = 30. A cut to fewer than 10 characters would
    // merge them and give a smaller size.
    EXPECT_EQ(d.m_outputs[1]->size(), 30u);
    EXPECT_EQ(d.m_sent.back().at("PENON_TELLTALE01_DATA").i, 101);
    EXPECT_EQ(d.m_sent.back().at("PENON_TELLTALE02_DATA").i, 102);
    EXPECT_EQ(d.m_sent.back().at("PENON_TELLTALE03_RAWDATA").i, 3);
    EXPECT_EQ(d.m_sent.back().at("PENON_TELLTALE03_DATA").i, 103);

    // feed() counts parsed sentences, not sends, so the two are compared separately.
    size_t sends = d.m_sent.size();
    EXPECT_EQ(d.feed(nmeaSentence("PIXSE,SUBGP9,1,2,3")), 1u); // parsed and listed...
    EXPECT_EQ(d.m_sent.size(), sends);                          // ...but nothing to send
}

TEST(Nmea0183Values, StreamMadeNamesAreCappedPerNode)
{
    TestDecoder d(R"({"sentences":["XDR","PCBT"]})");
    unsigned sentences = 0;
    for (int i = 0; i < 400; ++i) {
        std::string body = "IIXDR";
        // Every sentence brings four new names, T0 to T1599 in all. The test works only while
        // MAX_STREAM_NAMES is no more than these 1600.
        for (int k = 0; k < 4; ++k)
            body += ",C,1.0,C,T" + std::to_string(i * 4 + k);
        sentences += d.feed(nmeaSentence(body));
    }
    // Sentences whose names no longer fit still count as parsed; just their new values are left
    // out.
    EXPECT_EQ(sentences, 400u);
    EXPECT_EQ(d.m_outputs[0]->size(), Nmea0183Values::MAX_STREAM_NAMES);
    // Reading the flag clears it, so the second call returns false although the names are still
    // full.
    EXPECT_TRUE(d.m_decoder.values().takeStreamNamesFull());
    EXPECT_FALSE(d.m_decoder.values().takeStreamNamesFull()); // told once
    // Known names keep updating; new PCBT instances find no room.
    d.feed(nmeaSentence("IIXDR,C,9.5,C,T0"));
    EXPECT_FLOAT_EQ(d.m_sent.back().at("XDR_T0").f, 9.5f);
    // The limit is shared by all outputs of the node: XDR has used it up, so the PCBT output stays
    // at 0 although it made no names itself.
    d.feed(nmeaSentence("PCBT,1,4242,0,17"));
    EXPECT_EQ(d.m_outputs[1]->size(), 0u);
}

TEST(Nmea0183Values, TimeOfFirstByteAndNoTimeWithoutOne)
{
    TestDecoder d(R"({"sentences":["HDT"]})");
    std::string s = nmeaSentence("HEHDT,274.07,T");
    // No time is passed with these bytes, so the send must carry no KLV_TS instead of a made-up
    // one.
    d.feed(s);
    ASSERT_EQ(d.m_sent.size(), 1u);
    EXPECT_FALSE(d.m_sent[0].has("KLV_TS"));
    timespec t1{10, 500}, t2{11, 0};
    // The cut falls inside the sentence, after "$HEHD". It is completed by the chunk of t2 but
    // must carry t1.
    d.feed(s.substr(0, 5), &t1);
    d.feed(s.substr(5), &t2);
    ASSERT_EQ(d.m_sent.size(), 2u);
    // The text is seconds, a dot and the plain nanosecond count, so 10 s and 500 ns read "10.500";
    // it does not mean ten and a half seconds.
    EXPECT_EQ(d.m_sent[1].at("KLV_TS").text, "10.500");
    EXPECT_EQ(d.m_sent[1].at("KLV_TS").type, DataValue::TimeStamp);
}
