// The PID regulator against an independent implementation in Python (the
// same equations, written apart, in single precision), its gain forms and
// its derivative filter against scipy's bilinear transform.
#include "nodes/PID/Pid.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include "corvane_test_paths.h"

namespace {

// The script text goes into the shell command unquoted, so it may be a file path or, as the filter
// test does, a whole `-c "..."` argument. The input reaches Python on its standard input through a
// temporary file.
std::string runPython(const std::string& script, const std::string& input)
{
    // Must stay in scope until pclose() has returned: the child reads in.json from this directory
    // while the loop below runs.
    testsupport::TempDir dir;
    const std::string in = dir.write("in.json", input);
    const std::string cmd = "/usr/bin/python3 " + script + " < " + in;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return std::string();
    // If popen() fails, the empty string returned above records no failure by itself; the callers
    // notice because their first read from the text fails an ASSERT.
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The pipe is read to its end before closing, so the script is not cut off while still
    // writing. A non-zero exit status is reported with whatever was printed, and the text is still
    // returned.
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}

// The inputs of one regulator period, handed over before update(). integralValue counts only when
// setIntegral is true.
struct Step {
    float target, pos, cmdFeedback, feedforward;
    bool enableI;
    bool setIntegral;
    float integralValue;
};

// One row of the comparison: the same options and steps drive both Pid and the Python script. With
// `angle` set, target and position are passed with a modulus of 360.
struct OracleCase {
    const char* name;
    Pid::Options options;
    bool angle;
    std::vector<Step> steps;
};

// Base settings with a period of 0.1 and the derivative filter off; tests switch on what they need
// afterwards. Gains are passed for disabled actions too. The EXPECT makes a refused gain set
// visible, since a refusal would leave the previous gains in use.
Pid::Options options(bool p, bool i, bool d, float kp, float ki, float kd)
{
    Pid::Options o;
    o.period = 0.1f;
    o.isVelocityFilter = false;
    o.initTunables.m_pidGains.setPidActions(p, i, d);
    EXPECT_TRUE(o.initTunables.m_pidGains.setParallelGains(kp, ki, kd));
    return o;
}

// A target stepping up and down and a position lagging after it.
std::vector<Step> series(size_t n, float scale, float offset = 0)
{
    // The inputs are computed in advance and never depend on the regulator's output, so a mismatch
    // in one step cannot alter what later steps are fed.
    std::vector<Step> s;
    float pos = offset, cmd = 0;
    for (size_t k = 0; k < n; ++k) {
        // The integer division flips the sign every 15 steps: k 0 to 14 swings around offset +
        // scale, k 15 to 29 around offset - scale. With scale 3 and offset 0, step 0 gives target
        // 3, position 0.9 + 0.15 = 1.05 and command 0.1 x 1.95 = 0.195.
        const float target = offset + ((k / 15) % 2 ? -scale : scale) + 0.1f * scale * std::sin(0.7f * float(k));
        pos += 0.3f * (target - pos) + 0.05f * scale * std::cos(1.3f * float(k));
        cmd = 0.8f * cmd + 0.1f * (target - pos);
        s.push_back({target, pos, cmd, 0.01f * float(k % 7), true, false, 0});
    }
    return s;
}

// Gains and flags are read back from the options object, so the script works with what the setters
// really stored, not with the literals in the table.
Json::Value caseJson(const OracleCase& c)
{
    const Pid::Options& o = c.options;
    const Tunables& t = o.initTunables;
    Json::Value j;
    Json::Value& jo = j["options"];
    jo["period"] = o.period;
    jo["P"] = o.isP();
    jo["I"] = o.isI();
    jo["D"] = o.isD();
    jo["angle"] = c.angle;
    jo["velFromPos"] = o.isVelFromPosDerivation;
    jo["velTargetFromPos"] = o.isVelTargetFromPosDerivation;
    jo["deadband"] = o.isDeadband;
    jo["saturation"] = o.isSaturation;
    jo["clamping"] = o.isClamping;
    jo["backCalc"] = o.isBackCalculation;
    jo["velFilter"] = o.isVelocityFilter;
    j["kp"] = t.m_pidGains.getKp();
    j["ki"] = t.m_pidGains.getKi();
    j["kd"] = t.m_pidGains.getKd();
    j["kb"] = t.m_kb;
    j["N"] = t.m_velFilterRatio;
    j["errMin"] = t.m_deadbandPosMin;
    j["errMax"] = t.m_deadbandPosMax;
    j["errDotMin"] = t.m_deadbandVelMin;
    j["errDotMax"] = t.m_deadbandVelMax;
    j["outMin"] = t.m_outputMin;
    j["outMax"] = t.m_outputMax;
    for (const Step& s : c.steps) {
        Json::Value js;
        js["target"] = s.target;
        js["pos"] = s.pos;
        js["cmdFeedback"] = s.cmdFeedback;
        js["feedforward"] = s.feedforward;
        js["enableI"] = s.enableI;
        // The member is present only in steps that set the integral; its presence is the signal,
        // so no separate flag is written.
        if (s.setIntegral)
            js["setIntegral"] = s.integralValue;
        j["steps"].append(js);
    }
    return j;
}

// Absolute tolerance 1e-5 up to magnitude 1, relative above it: values near 400 may differ by
// 0.004. A NaN on either side makes the comparison false and so fails the check.
bool near(double a, double b)
{
    return std::fabs(a - b) <= 1e-5 * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

} // namespace

TEST(Pid, AgreesWithAnIndependentRegulatorOverATableOfOptionSets)
{
    std::vector<OracleCase> cases;
    cases.push_back({"P", options(true, false, false, 2, 1, 1), false, series(60, 3)});
    {
        Pid::Options o = options(true, true, false, 1.5f, 0.8f, 1);
        o.isSaturation = o.isClamping = true;
        // Step 0 of this series has target 4 and position 1.4, so P alone is 1.5 x 2.6 = 3.9,
        // beyond the limit of 2: saturation is reached from the start. Unequal limits also expose
        // a mix-up of minimum and maximum.
        o.initTunables.setOutputSaturation(-1.5f, 2);
        cases.push_back({"PI clamping", o, false, series(90, 4)});
    }
    {
        Pid::Options o = options(true, true, false, 1.5f, 0.8f, 1);
        o.isSaturation = o.isBackCalculation = true;
        o.initTunables.m_kb = 0.7f;
        o.initTunables.setOutputSaturation(-1, 1.5f);
        cases.push_back({"PI back-calculation", o, false, series(90, 4)});
    }
    {
        Pid::Options o = options(true, true, true, 3, 1, 2);
        o.isVelocityFilter = true;
        // Kp 3, Ki 1, Kd 2 put the upper zero at 1, so the corner is 6, below 2/T = 20, and the
        // filter is really in use here.
        o.initTunables.setVelFilterRatio(6);
        cases.push_back({"PID filtered derivative", o, false, series(80, 2)});
    }
    cases.push_back({"PID plain derivative", options(true, true, true, 3, 1, 0.4f), false, series(80, 2)});
    {
        Pid::Options o = options(true, false, true, 2, 1, 0.5f);
        o.isDeadband = true;
        o.initTunables.setErrDeadband(-0.5f, 0.8f);
        o.initTunables.setErrDotDeadband(-2, 3);
        cases.push_back({"deadband with rate band", o, false, series(70, 1.5f)});
    }
    {
        Pid::Options o = options(true, true, true, 1, 0.2f, 0.3f);
        std::vector<Step> s = series(60, 20, 355); // across 0/360
        for (Step& x : s) {
            // Step 0 has target 375 and position 362, which become 15 and 2 with the error still
            // 13. Adding 360 first matters for negative values, because fmod keeps the sign of its
            // dividend.
            x.target = std::fmod(x.target + 360, 360);
            x.pos = std::fmod(x.pos + 360, 360);
        }
        cases.push_back({"angle across 0/360", o, true, s});
    }
    {
        Pid::Options o = options(true, true, false, 1, 0.5f, 1);
        std::vector<Step> s = series(50, 2);
        for (size_t k = 10; k < 20; ++k)
            s[k].enableI = false; // restart from the command feedback at 20
        s[30].setIntegral = true; // set wins over a restart in the same step
        s[30].integralValue = -0.75f;
        s[29].enableI = false;
        cases.push_back({"integral restart and set", o, false, s});
    }

    Json::Value all(Json::arrayValue);
    for (const OracleCase& c : cases)
        all.append(caseJson(c));
    // One Python run serves all cases. Its output is a token stream in table order: the word
    // "case", then eight numbers per step.
    const std::string expected =
        runPython(CORVANE_SOURCE_DIR "/tests/common/nodes/PID/pid_oracle.py", Json::FastWriter().write(all));
    std::istringstream lines(expected);
    for (const OracleCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mark;
        // An ASSERT, because once a token is missing each later read would be paired with the
        // wrong step.
        ASSERT_TRUE(bool(lines >> mark) && mark == "case") << expected;
        // A new regulator per case; within a case its state carries over from step to step, as it
        // does in the script.
        Pid pid(c.options);
        size_t k = 0;
        for (const Step& s : c.steps) {
            if (c.angle) {
                pid.setPosTarget(s.target, 360);
                pid.setPos(s.pos, 360);
            } else {
                pid.setPosTarget(s.target);
                pid.setPos(s.pos);
            }
            pid.setCommandFeedback(s.cmdFeedback);
            pid.setFeedforward(s.feedforward);
            pid.enableI(s.enableI);
            if (s.setIntegral)
                pid.setIntegralAction(s.integralValue);
            // All inputs of the step are set before this call, and the getters below read its
            // results.
            pid.update();
            double out, p, i, d, e, de;
            int smin, smax;
            ASSERT_TRUE(bool(lines >> out >> p >> i >> d >> e >> de >> smin >> smax)) << "step " << k << expected;
            EXPECT_TRUE(near(pid.getOutput(), out)) << "step " << k << ": " << pid.getOutput() << " vs " << out;
            EXPECT_TRUE(near(pid.getProportionalAction(), p)) << "step " << k;
            EXPECT_TRUE(near(pid.getIntegralAction(), i)) << "step " << k << ": " << pid.getIntegralAction() << " vs " << i;
            EXPECT_TRUE(near(pid.getDerivativeAction(), d)) << "step " << k << ": " << pid.getDerivativeAction() << " vs " << d;
            EXPECT_TRUE(near(pid.getError(), e)) << "step " << k;
            // The derivative error is compared only when D is on; the derivative action is
            // compared in either case.
            if (c.options.isD()) {
                EXPECT_TRUE(near(pid.getDerivativeError(), de)) << "step " << k;
            }
            EXPECT_EQ(pid.isSaturatedMin(), smin != 0) << "step " << k;
            EXPECT_EQ(pid.isSaturatedMax(), smax != 0) << "step " << k;
            ++k;
        }
    }
}

TEST(Pid, AngleErrorWrapsIntoHalfOpenRange)
{
    // Errors are target minus position, brought into -180 up to but not including 180: 350 - 10 =
    // 340 becomes -20, and 10 - 350 = -340 becomes 20. Exactly half a turn gives -180 from both
    // directions, as rows three and four show.
    struct {
        float target, pos, error;
    } rows[] = {{350, 10, -20}, {10, 350, 20}, {180, 0, -180}, {0, 180, -180}, {90, 45, 45}};
    for (const auto& r : rows) {
        Pid pid(options(true, false, false, 1, 1, 1));
        pid.setPosTarget(r.target, 360);
        pid.setPos(r.pos, 360);
        pid.update();
        EXPECT_FLOAT_EQ(pid.getError(), r.error) << r.target << " " << r.pos;
    }
}

TEST(Pid, DeadbandCoefficientRisesFromZeroAtTheEdge)
{
    // The band keeps its default limits, with the edge at 1. Outside it the expected coefficient
    // is 1 - 1/|error|: error 2 gives 0.5 and P 1, error 4 gives 0.75 and P 3. P is thus the
    // distance past the edge and does not jump on leaving the band.
    struct {
        float error, coef;
    } rows[] = {{0.5f, 0}, {1, 0}, {2, 0.5f}, {4, 0.75f}, {-4, 0.75f}};
    for (const auto& r : rows) {
        Pid::Options o = options(true, false, false, 1, 1, 1);
        o.isDeadband = true;
        Pid pid(o);
        pid.setPosTarget(r.error);
        pid.setPos(0);
        pid.update();
        EXPECT_FLOAT_EQ(pid.getDeadbandCoef(), r.coef) << r.error;
        EXPECT_FLOAT_EQ(pid.getProportionalAction(), r.coef * r.error) << r.error;
    }
    // A rate band of zero width with D present: coefficient 1 whatever the error.
    Pid::Options o = options(true, false, true, 1, 1, 1);
    o.isDeadband = true;
    o.initTunables.setErrDotDeadband(0, 0);
    Pid pid(o);
    // An error of 0.1 lies inside the error band, where the coefficient was 0 in the rows above,
    // so the 1 expected here comes from the rate band.
    pid.setPosTarget(0.1f);
    pid.setPos(0);
    pid.update();
    EXPECT_FLOAT_EQ(pid.getDeadbandCoef(), 1);
}

TEST(Pid, SaturationOnTheLimitSetsOnlyThatFlag)
{
    Pid::Options o = options(true, false, false, 1, 1, 1);
    o.isSaturation = true;
    Pid pid(o);
    // Kp 1 times error 1 lands exactly on the default upper limit. The flag is expected although
    // nothing is cut off, so the comparison with the limit is inclusive.
    pid.setPosTarget(1);
    pid.setPos(0);
    pid.update();
    EXPECT_FLOAT_EQ(pid.getOutput(), 1);
    EXPECT_TRUE(pid.isSaturatedMax());
    EXPECT_FALSE(pid.isSaturatedMin());
}

TEST(PidGains, FormsConvertAndRefuse)
{
    PidGains g;
    g.setPidActions(true, true, true);
    // Kz (1 + 1/(taui s)) (1 + taud s) expands to Kp = Kz (1 + taud/taui) = 3, Ki = Kz/taui = 1
    // and Kd = Kz taud = 2.
    ASSERT_TRUE(g.setZeroPlacementGains(2, 2, 1));
    EXPECT_FLOAT_EQ(g.getKp(), 3);
    EXPECT_FLOAT_EQ(g.getKi(), 1);
    EXPECT_FLOAT_EQ(g.getKd(), 2);
    float kz = 0, taui = 0, taud = 0;
    ASSERT_TRUE(g.getZeroPlacementGains(kz, taui, taud));
    EXPECT_FLOAT_EQ(kz, 2);
    EXPECT_FLOAT_EQ(taui, 2);
    EXPECT_FLOAT_EQ(taud, 1);
    float f1 = 0, f2 = 0;
    // The return value is the number of zeros found. They lie at 1/taui = 0.5 and 1/taud = 1, the
    // lower one first.
    EXPECT_EQ(g.getZerosFreq(f1, f2), 2);
    EXPECT_FLOAT_EQ(f1, 0.5f);
    EXPECT_FLOAT_EQ(f2, 1);

    // Refusals leave the gains as they were.
    PidGains p;
    p.setPidActions(false, true, false);
    EXPECT_FALSE(p.setStandardGains(0, 1, 1)); // Ks 0 even without P
    EXPECT_FALSE(g.setParallelGains(0, 1, 1));
    EXPECT_FALSE(g.setParallelGains(1, NAN, 1));
    EXPECT_FALSE(g.setParallelGains(INFINITY, 1, 1));
    EXPECT_FALSE(g.setZeroPlacementGains(1, 1, 2)); // taui < taud
    EXPECT_FALSE(g.setZeroPlacementGains(1, 0, 1));
    EXPECT_FLOAT_EQ(g.getKp(), 3);
    // Complex zeros: no zero-placement form.
    ASSERT_TRUE(g.setParallelGains(1, 1, 1));
    // Kp² - 4 Ki Kd = 1 - 4 is negative, so the zeros are not real. On refusal the output
    // arguments keep their earlier values, hence Kz is still 2.
    EXPECT_FALSE(g.getZeroPlacementGains(kz, taui, taud));
    EXPECT_FLOAT_EQ(kz, 2);

    Tunables t;
    EXPECT_FALSE(t.setVelFilterRatio(0.5f));
    EXPECT_FLOAT_EQ(t.m_velFilterRatio, 6);
    EXPECT_FALSE(t.setOutputSaturation(2, 1));
    EXPECT_FALSE(t.setOutputSaturation(NAN, 1));
    // Equal limits are accepted; only a minimum above the maximum or a non-finite value is refused
    // in these checks.
    EXPECT_TRUE(t.setOutputSaturation(1, 1));
    // A negative product has no root: Kb stays.
    t.m_pidGains.setPidActions(true, true, true);
    // Gains of mixed sign are accepted here, so autoSetKb() has to handle the product Ki x Kd = -6
    // itself. With 2 x 8 = 16 the root gives Kb 4.
    ASSERT_TRUE(t.m_pidGains.setParallelGains(1, 2, -3));
    t.m_kb = 0.25f;
    EXPECT_FALSE(t.autoSetKb());
    EXPECT_FLOAT_EQ(t.m_kb, 0.25f);
    ASSERT_TRUE(t.m_pidGains.setParallelGains(1, 2, 8));
    EXPECT_TRUE(t.autoSetKb());
    EXPECT_FLOAT_EQ(t.m_kb, 4);
}

TEST(Pid, DerivativeFilterIsTheBilinearTransformOfAFirstOrderDerivative)
{
    // Kp 3, Ki 1, Kd 2: zeros at 0.5 and 1, corner N x 1 = 6.
    Pid::Options o = options(true, true, true, 3, 1, 2);
    o.isVelocityFilter = true;
    o.initTunables.setVelFilterRatio(6);
    Pid fast(o);
    EXPECT_TRUE(fast.isVelFilterUsed()); // 2/T = 20 > 6
    float b0, b1, a1;
    fast.velFilterCoefs(b0, b1, a1);
    // The double quotes are for the shell, the single ones for Python; fs=10 is 1/period. The last
    // printed coefficient is negated because Pid adds a1 times the previous output, while scipy
    // keeps it in the denominator. By hand: b0 = 20/(1 + 20/6) = 4.615, b1 = -4.615, a1 = 0.538.
    const std::string reference = runPython(
        "-c \"from scipy.signal import bilinear; b,a=bilinear([1,0],[1/6.0,1],fs=10); "
        "print('%.9g %.9g %.9g' % (b[0]/a[0], b[1]/a[0], -a[1]/a[0]))\"",
        "");
    std::istringstream in(reference);
    double rb0, rb1, ra1;
    ASSERT_TRUE(bool(in >> rb0 >> rb1 >> ra1)) << reference;
    EXPECT_NEAR(b0, rb0, 1e-4 * std::fabs(rb0));
    EXPECT_NEAR(b1, rb1, 1e-4 * std::fabs(rb1));
    EXPECT_NEAR(a1, ra1, 1e-5);

    o.period = 0.5f; // 2/T = 4 is below the corner: plain difference
    Pid slow(o);
    EXPECT_FALSE(slow.isVelFilterUsed());
    slow.velFilterCoefs(b0, b1, a1);
    // The plain difference is (x - previous x)/T, so the coefficients are 1/0.5 = 2 and -2, with
    // no feedback term.
    EXPECT_FLOAT_EQ(b0, 2);
    EXPECT_FLOAT_EQ(b1, -2);
    EXPECT_FLOAT_EQ(a1, 0);
}

TEST(Pid, DerivativeAloneWithTheFilterOnStaysFinite)
{
    Pid::Options o = options(false, false, true, 1, 1, 2);
    o.isVelocityFilter = true;
    Pid pid(o);
    EXPECT_FALSE(pid.isVelFilterUsed());
    for (float pos : {0.f, 1.f, 3.f}) {
        pid.setPosTarget(0);
        pid.setPos(pos);
        pid.update();
        EXPECT_TRUE(std::isfinite(pid.getOutput())) << pos;
    }
    // The last two errors are -1 and -3, so the action is 2 x (-2)/0.1 = -40.
    EXPECT_FLOAT_EQ(pid.getDerivativeAction(), 2 * -(3 - 1) / 0.1f);
}

TEST(Pid, NonFiniteSumKeepsTheCommandAndRestartsTheIntegral)
{
    Pid::Options o = options(true, true, false, 1, 1, 1);
    Pid pid(o);
    pid.setPosTarget(1);
    pid.setPos(0);
    pid.setCommandFeedback(0.5f);
    pid.update();
    const float before = pid.getOutput();
    ASSERT_TRUE(std::isfinite(before));
    // An infinite feedforward makes the output sum infinite while the error and the gains stay
    // finite.
    pid.setFeedforward(INFINITY);
    pid.update();
    EXPECT_TRUE(pid.isNonFinite());
    EXPECT_FLOAT_EQ(pid.getOutput(), before);
    // The command feedback is still the 0.5 set before the first update, and that is the value the
    // integral restarts from.
    EXPECT_FLOAT_EQ(pid.getIntegralAction(), 0.5f);
    pid.setFeedforward(0);
    pid.update();
    EXPECT_FALSE(pid.isNonFinite());
    EXPECT_TRUE(std::isfinite(pid.getIntegralAction()));
    // With error 1 and Ki 1 the integral must grow again from 0.5, which shows that one bad step
    // does not freeze it.
    EXPECT_GT(pid.getIntegralAction(), 0.5f);
}
