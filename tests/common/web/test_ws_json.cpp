// Websocket texts are built by a short path of our own; they must be what
// the JSON library's compact writer makes of the same values.
#include "web/WSJson.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

TEST(WsJson, CompactTextIsTheLibrarysCompactText)
{
    const char* cases[] = {
        R"({"id":65539,"value":"12.5"})",
        R"({"name":"TWS","unit":0,"type":3,"group":"wind","nodeId":"n1","onAlarm":false,"decimalsDisplay":-1})",
        R"({"b":[1,-2,{"z":null,"a":true}],"a":"quote \" back \\ slash / tab \t nl \n cr \r"})",
        R"({"ctrl":"\u0001\u001f","bell":"\b\f"})",
        R"({"unicode":"degr\u00e9 \u00b0 \u20ac","emoji":"\ud83d\ude00"})",
        R"({"real":1.5,"small":1e-7,"big":1.7976931348623157e308,"neg":-0.1})",
        R"([18446744073709551615,-9223372036854775808,0])",
        R"("just text")",
        R"([])",
        R"({})",
        R"({"":""})",
    };
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    for (const char* c : cases) {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(c, v)) << c;
        EXPECT_EQ(WSJson::compact(v), Json::writeString(b, v)) << c;
    }
    EXPECT_EQ(WSJson::event("decimals-changed", "{\"display\":3}"), "{\"decimals-changed\":{\"display\":3}}\n");
}
