// The real corvane binary replaying a CSV file of the configuration's user
// files: the values of the file's last line end up in the data API, and the
// node reports the end of the record.
#include "CorvaneProcess.h"
#include "DataApi.h"

#include <gtest/gtest.h>

#include <csignal>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"([
 {"id": "t", "type": "tab", "label": "Replay", "disabled": false, "info": ""},
 {"id": "rp", "type": "replay", "z": "t", "name": "rp", "revision": "20", "filePath": "log.csv", "separatorType": ",",
  "timestampFormat": "\"%Y-%m-%dT%H:%M:%S\"", "outputDicos": [{"headersTypeKey": "x,d,i"}], "wires": [[]]}
])";

} // namespace

TEST(CorvaneReplay, TheLastLineReachesTheDataApi)
{
    TempDir dir;
    dir.write("conf/userfiles/log.csv", "time,SOG,count\n"
                                        "2024-05-01T12:00:00.0,5.1,1\n2024-05-01T12:00:00.1,5.2,2\n"
                                        "2024-05-01T12:00:00.2,5.3,3\n2024-05-01T12:00:00.3,5.4,4\n"
                                        "2024-05-01T12:00:00.4,5.5,5\n");
    const int port = testsupport::freePort();
    CorvaneProcess p({"--console"}, testsupport::unitEnvironment(dir, port, TOPOLOGY));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    std::string raw;
    std::map<std::string, std::map<std::string, double>> values;
    ASSERT_TRUE(waitFor([&] {
        values = testsupport::dataValues(port, raw);
        return values["rp"]["count"] == 5;
    }, 20000)) << raw << p.err();
    EXPECT_NEAR(values["rp"]["SOG"], 5.5, 0.01) << raw;
    EXPECT_TRUE(p.waitErr("End of record reached")) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
