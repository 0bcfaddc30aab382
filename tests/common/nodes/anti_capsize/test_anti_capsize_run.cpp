// The anti-capsize evaluation against a model written apart from it in
// python3: a sweep of the true wind angle over every range and tack, values
// just below, at and above each threshold, both comparison signs and an
// unknown one, the magnitude option, forced selectors (one past the last
// range), the switch off, and missing values, run after run so that the range
// and tack kept from earlier runs are checked as well.
#include "nodes/anti_capsize/AntiCapsizeRun.h"

#include "corvane_test_paths.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

using namespace AntiCapsize;

namespace {

// The returned words have to match the verdict column of the model's run lines letter for letter;
// a value other than Error or Warning reads as OPERATIONAL.
const char* verdictName(NodeVerdict v)
{
    switch (v) {
    case NodeVerdict::Error: return "ERROR";
    case NodeVerdict::Warning: return "WARNING";
    default: return "OPERATIONAL";
    }
}

// Returns everything the script prints, or an empty string if the pipe can't be opened. The
// script's exit status is not looked at, so a failed start shows up only in the counts checked at
// the end of the test.
std::string modelOutput()
{
    const std::string command = "/usr/bin/python3 " CORVANE_SOURCE_DIR
                                "/tests/common/nodes/anti_capsize/anti_capsize_model.py";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    std::string text;
    if (!p)
        return text;
    char buf[65536];
    size_t n;
    // fread gives 0 at end of output, and the buffer has no terminating zero, so each block is
    // appended by its length.
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0)
        text.append(buf, n);
    return text;
}

} // namespace

TEST(AntiCapsizeRun, AgreesWithTheModelAtEveryRun)
{
    std::istringstream lines(modelOutput());
    std::string line;
    std::unique_ptr<AntiCapsize::Run> run;
    Inputs in;
    size_t runs = 0, configs = 0, mismatches = 0;
    // Ten mismatches end the loop early, which keeps a systematic difference from flooding the
    // log; the run count below may then fail as well.
    while (std::getline(lines, line) && mismatches < 10) {
        if (line.compare(0, 7, "config ") == 0) {
            Json::Value c;
            std::istringstream json(line.substr(7));
            Json::CharReaderBuilder b;
            std::string errs;
            ASSERT_TRUE(Json::parseFromStream(b, json, &c, &errs)) << errs;
            Settings s;
            s.comparisonSign = uint8_t(c["sign"].asUInt());
            s.absoluteValue = c["absolute"].asBool();
            s.actuators = uint8_t(c["actuators"].asUInt());
            // A fresh Run per configuration drops the range and tack kept from the previous one.
            // The inputs are reset too, because limits and thresholds are appended below.
            run.reset(new AntiCapsize::Run(s));
            in = Inputs();
            for (const Json::Value& l : c["limits"])
                in.limits.push_back(l.asInt());
            for (const Json::Value& r : c["thresholds"]) {
                in.thresholds.emplace_back();
                for (const Json::Value& t : r)
                    in.thresholds.back().push_back(
                        {t["value"].asFloat(), uint8_t(t["port"].asUInt()), uint8_t(t["stbd"].asUInt())});
            }
            ++configs;
            continue;
        }
        ASSERT_TRUE(run) << line;
        // The reason after the bar may contain spaces, so it is split off before the
        // blank-separated fields are extracted.
        const size_t bar = line.find('|');
        ASSERT_NE(bar, std::string::npos) << line;
        std::istringstream fields(line.substr(0, bar));
        std::string monitored, twa, verdict, actuators, ranges;
        int on = 0, error = 0, status = 0;
        fields >> monitored >> twa >> in.rangeSelector >> in.tackSelector >> on >> error >> status >> verdict >>
            actuators >> ranges;
        ASSERT_FALSE(fields.fail()) << line;
        // Read as text first: strtof accepts "nan", which stream extraction into a float refuses.
        in.monitored = strtof(monitored.c_str(), nullptr);
        in.twa = strtof(twa.c_str(), nullptr);
        in.on = on != 0;

        // Called once per line, in the model's order, since the result can depend on earlier runs.
        const Result r = run->evaluate(in);
        std::string gotActuators;
        // Flags true, false, true become "101"; range statuses 0 and 2 become "0,2".
        for (bool a : r.actuators)
            gotActuators += a ? '1' : '0';
        std::string gotRanges;
        for (size_t i = 0; i < r.rangeStatus.size(); ++i)
            gotRanges += (i ? "," : "") + std::to_string(r.rangeStatus[i]);
        const bool same = r.errorStatus == error && r.status == status && verdictName(r.verdict) == verdict &&
                          r.reason == line.substr(bar + 1) && gotActuators == actuators && gotRanges == ranges;
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << "config " << configs << ", run: " << line << "\n  got: " << int(r.errorStatus) << " "
                          << int(r.status) << " " << verdictName(r.verdict) << " " << gotActuators << " "
                          << gotRanges << "|" << r.reason;
        }
        ++runs;
    }
    // Without these counts, empty or truncated model output would pass with little or nothing
    // compared.
    EXPECT_EQ(configs, 13u);
    EXPECT_GT(runs, 60000u);
}
