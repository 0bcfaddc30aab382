// The window's settings file: the default one, Save Config and Load Config,
// the last path, damaged members, and saves that a crash interrupts.

#include "WindowTestSupport.h"

#include "../common/support/FileSizeLimit.h"
#include "../common/support/StderrCapture.h"

#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dectest;
using namespace wintest;
using testsupport::StderrCapture;
using testsupport::TempDir;

namespace {

// A recording of the test writer with variables Alpha.Speed, Alpha.SpeedMax,
// Beta.Depth.
std::string smallRecording(const TempDir& dir)
{
    KrfFile k;
    k.groups = {{1, "Alpha"}, {2, "Beta"}};
    k.vars = {{1, 1, KRF_FLOAT, 0, 1, "Speed"}, {2, 1, KRF_FLOAT, 0, 1, "SpeedMax"}, {3, 2, KRF_FLOAT, 3, 1, "Depth"}};
    k.maxFreq = 50;
    k.time(0), k.f(1, 1.0f), k.f(2, 2.0f), k.f(3, 3.0f);
    return k.write(dir.path() + "/small.krf");
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Settings : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv("TMPDIR", m_dir.path().c_str(), 1);
        setenv("HOME", m_dir.path().c_str(), 1);
        DialogProvider::set(&m_dialogs);
    }
    void TearDown() override { DialogProvider::set(nullptr); }

    // The application is made on first use (a forked child makes its own).
    std::unique_ptr<MonitorWindow> open(const std::string& krf, const std::string& conf, bool verbose = false)
    {
        ensureApplication();
        return std::unique_ptr<MonitorWindow>(
            new MonitorWindow(krf, "", conf, false, false, verbose, false, nullptr, nullptr, nullptr, nullptr));
    }

    TempDir m_dir;
    ScriptedDialogs m_dialogs;
};

} // namespace

TEST_F(Settings, DefaultFileStartsEmptyOwnerOnlyAndGoesWithTheWindow)
{
    const std::string path = m_dir.path() + "/decoderConf.json";
    m_dir.write("decoderConf.json", R"({"utc": false, "milliseconds": true})");
    // A link left there by someone else is replaced, its target untouched.
    const std::string target = m_dir.write("victim.txt", "keep");
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    StderrCapture out(1);
    auto w = open("", "");
    const std::string printed = out.text();
    out.restore();
    EXPECT_EQ(readAll(path), "");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readAll(target), "keep");
    // An empty default file is no settings yet, not a file to complain of.
    EXPECT_EQ(printed.find("Error while parsing"), std::string::npos) << printed;
    EXPECT_TRUE(child<QCheckBox>(w.get(), "utcCheckBox")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(w.get(), "msecsCheckBox")->isChecked());
    EXPECT_EQ(child<QLabel>(w.get(), "outputDirNameLabel")->text().toStdString(), m_dir.path() + "/Desktop");
    w.reset();
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

// Filters, aliases, a resampling choice and unknown keys through Save Config
// and a new window on the saved file.
TEST_F(Settings, RoundTripThroughSaveConfigAndANewWindow)
{
    const std::string krf = smallRecording(m_dir);
    const std::string conf = m_dir.write("start.json", R"({"custom": {"a": [1, "b"]}, "krf": "/x.krf"})");
    auto w = open(krf, conf);
    m_dialogs.menuChoices = {"Add filter/Minimum value", "Add filter/Maximum value", "Add alias", "Add alias"};
    m_dialogs.numbers = {{true, 2}, {true, 10}};
    m_dialogs.texts = {{true, "Depth m"}, {true, "Fast"}};
    w->ShowContextMenu(over(w.get(), "Beta.Depth"));
    w->ShowContextMenu(over(w.get(), "Alpha.Speed"));
    w->ShowContextMenu(over(w.get(), "Beta.Depth"));
    w->ShowContextMenu(over(w.get(), "Alpha.SpeedMax"));
    child<QRadioButton>(w.get(), "radioRS10HZ")->setChecked(true);
    child<QComboBox>(w.get(), "floatFormatBox")->setCurrentText("5 decimals");
    item(w.get(), "Fast [Alpha.SpeedMax]")->setCheckState(Qt::Checked);

    m_dialogs.saveFile = QString::fromStdString(m_dir.path() + "/saved");
    QAction* save = w->findChild<QAction*>("actionSauvegarder");
    StderrCapture out(1);
    save->trigger();
    EXPECT_NE(out.text().find("ERREUR: Impossible d'ouvrir le fichier en lecture.\n"), std::string::npos);
    out.restore();
    const std::string saved = m_dir.path() + "/saved.json";
    EXPECT_EQ(modeOf(saved), 0600u);
    EXPECT_EQ(readAll(m_dir.path() + "/last_path.txt"), m_dir.path() + "\n");
    Json::Value file = testsupport::parseJson(readAll(saved));
    EXPECT_EQ(file["custom"], testsupport::parseJson(R"({"a": [1, "b"]})"));
    EXPECT_EQ(file["krf"].asString(), "/x.krf");
    EXPECT_EQ(file["resampling"].asString(), "10 Hz");
    EXPECT_EQ(file["minVar"], testsupport::parseJson(R"(["Beta.Depth"])"));
    EXPECT_EQ(file["maxVal"], testsupport::parseJson(R"(["10"])"));
    EXPECT_EQ(file["aliasVal"], testsupport::parseJson(R"(["Depth m", "Fast"])"));
    EXPECT_EQ(file["selected_vars"], testsupport::parseJson(R"(["Alpha.SpeedMax"])"));
    EXPECT_EQ(readAll(saved).find("\t"), readAll(saved).find("\n") + 1) << "tab indentation";
    // The settings file in use was not changed by Save Config.
    EXPECT_EQ(testsupport::parseJson(readAll(conf))["resampling"], Json::Value());

    // A name ending in capitals gets the extension too; the last path follows.
    mkdir((m_dir.path() + "/sub").c_str(), 0755);
    m_dialogs.saveFile = QString::fromStdString(m_dir.path() + "/sub/copy.JSON");
    save->trigger();
    EXPECT_EQ(access((m_dir.path() + "/sub/copy.JSON.json").c_str(), F_OK), 0);
    EXPECT_EQ(readAll(m_dir.path() + "/last_path.txt"), m_dir.path() + "/sub\n");

    w = open(krf, saved);
    EXPECT_EQ(lines(child<QListWidget>(w.get(), "filtersView")), (QStringList{"Alpha.Speed < 10", "Beta.Depth > 2"}));
    EXPECT_EQ(w->aliasList(), (QList<QStringList>{{"Beta.Depth", "Depth m"}, {"Alpha.SpeedMax", "Fast"}}));
    EXPECT_TRUE(child<QRadioButton>(w.get(), "radioRS10HZ")->isChecked());
    EXPECT_EQ(child<QComboBox>(w.get(), "floatFormatBox")->currentText(), "5 decimals");
    EXPECT_EQ(itemTexts(w.get()), (QStringList{"Alpha.Speed", "Fast [Alpha.SpeedMax]", "Depth m [Beta.Depth]"}));
    EXPECT_EQ(item(w.get(), "Fast [Alpha.SpeedMax]")->checkState(), Qt::Checked);

    // Load Config replaces the lists with the loaded ones.
    const std::string other = m_dir.write("other.json", R"({"var": ["Alpha.Speed"], "aliasVal": ["Only"]})");
    m_dialogs.openFile = QString::fromStdString(other);
    w->findChild<QAction*>("actionCharger")->trigger();
    EXPECT_EQ(w->aliasList(), (QList<QStringList>{{"Alpha.Speed", "Only"}}));
    EXPECT_TRUE(lines(child<QListWidget>(w.get(), "filtersView")).isEmpty());
    EXPECT_EQ(itemTexts(w.get())[0], "Only [Alpha.Speed]");
    EXPECT_TRUE(child<QRadioButton>(w.get(), "radioRSnoneHZ")->isChecked());
}

TEST_F(Settings, MembersOfAnotherTypeAreTakenAsAbsent)
{
    const std::string krf = smallRecording(m_dir);
    const std::string conf = m_dir.write("odd.json", R"({
        "utc": "yes", "milliseconds": 1, "units": "on", "cell_filling": "no", "floatFormat": 5,
        "resampling": "7 Hz", "outputDirName": 12,
        "var": ["Alpha.Speed", 3, "Beta.Depth"], "aliasVal": ["A", "B", 4, "extra"],
        "maxVar": ["Alpha.Speed", "Beta.Depth"], "maxVal": ["5"],
        "minVar": "Beta.Depth", "minVal": ["1"],
        "selected_vars": [1, "Beta.Depth", null]
    })");
    auto w = open(krf, conf);
    EXPECT_TRUE(child<QCheckBox>(w.get(), "utcCheckBox")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(w.get(), "msecsCheckBox")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(w.get(), "unitLineCheckBox")->isChecked());
    EXPECT_TRUE(child<QRadioButton>(w.get(), "fillCells")->isChecked());
    EXPECT_TRUE(child<QRadioButton>(w.get(), "radioRSnoneHZ")->isChecked());
    EXPECT_EQ(child<QComboBox>(w.get(), "floatFormatBox")->currentText(), "Talune");
    EXPECT_EQ(w->aliasList(), (QList<QStringList>{{"Alpha.Speed", "A"}}));
    EXPECT_EQ(w->filterList(), (QList<QStringList>{{"Alpha.Speed", "maximum", "5"}}));
    EXPECT_EQ(item(w.get(), "Beta.Depth")->checkState(), Qt::Checked);

    // A document that is not an object: the defaults.
    const std::string list = m_dir.write("list.json", R"([{"utc": false}])");
    w = open(krf, list);
    EXPECT_TRUE(child<QCheckBox>(w.get(), "utcCheckBox")->isChecked());
    EXPECT_TRUE(w->aliasList().isEmpty());
    // Deep nesting is refused before the parser recurses.
    const std::string deep = m_dir.write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
    StderrCapture out(1);
    w = open(krf, deep);
    EXPECT_NE(out.text().find("Error while parsing the configuration: "), std::string::npos);
}

// A settings file is replaced whole: a process killed while it saves, or a
// disk that fills up, leaves the old file or the new one, never a part.
TEST_F(Settings, AnInterruptedSaveLeavesTheOldOrTheNewFile)
{
    const std::string krf = smallRecording(m_dir);
    // Unknown keys are written back: this one makes every save long.
    const std::string padding(8 << 20, 'p');
    const std::string conf = m_dir.write("conf.json", "{\"padding\": \"" + padding + "\", \"selected_vars\": null}");
    auto check = [&](const std::string& when) {
        Json::Value file = testsupport::parseJson(readAll(conf));
        ASSERT_TRUE(file.isObject()) << when;
        EXPECT_EQ(file["padding"].asString().size(), padding.size()) << when;
        const Json::Value& selected = file["selected_vars"];
        EXPECT_TRUE(selected.isNull() || selected.size() == 3u) << when << ": " << selected.size();
    };
    for (int round = 0; round < 3; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            auto w = open(krf, conf);
            QListWidget* list = vars(w.get());
            for (int n = 0;; ++n) {
                for (int row = 0; row < list->count(); ++row)
                    list->item(row)->setCheckState(n % 2 ? Qt::Unchecked : Qt::Checked);
                QMetaObject::invokeMethod(w.get(), "on_varFilter_textEdited", Q_ARG(QString, QString()));
                if (n == 0 && write(ready[1], "x", 1) != 1)
                    _exit(3);
            }
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        usleep(useconds_t(2000 + round * 9973)); // somewhere inside a later save
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        check("killed in round " + std::to_string(round));
    }

    // A disk that fills up: the old file stays and the failure is told.
    const std::string before = readAll(conf);
    const int result = testsupport::resultWithFileSizeLimit(1 << 20, [&] {
        StderrCapture out(1);
        auto w = open(krf, conf);
        child<QPushButton>(w.get(), "selectAllButton")->click();
        QMetaObject::invokeMethod(w.get(), "on_varFilter_textEdited", Q_ARG(QString, QString()));
        return out.text().find("Unable to open " + conf + "\n") != std::string::npos;
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(readAll(conf), before);
}
