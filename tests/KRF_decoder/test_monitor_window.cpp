// The decoder's window offscreen: information, time range, variable list,
// aliases and filters, decoding, cancel and the about box, on recordings of
// the project's recorder.

#include "WindowTestSupport.h"

#include "../common/support/StderrCapture.h"

#include <QDateTimeEdit>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace dectest;
using namespace wintest;
using krftest::Decl;
using testsupport::StderrCapture;
using testsupport::TempDir;

namespace {

// A large recording of the test writer: `blocks` blocks of three values.
std::string large(const TempDir& dir, int blocks)
{
    KrfFile k;
    k.groups = {{1, "Alpha"}};
    k.vars = {{1, 1, KRF_FLOAT, 0, 1, "Speed"}, {2, 1, KRF_FLOAT, 0, 1, "SpeedMax"}, {3, 1, KRF_INTEGER, 0, 0, "Count"}};
    k.endMonoMs = k.startMonoMs + uint64_t(blocks) * 10 + 1000;
    for (int b = 0; b < blocks; ++b) {
        k.time(b * 10);
        k.f(1, float(b % 1000));
        k.f(2, float(b % 777));
        k.i(3, b);
    }
    return k.write(dir.path() + "/large.krf");
}

std::string pythonTime(uint64_t ms, bool utc)
{
    return commandOutput("TZ=Pacific/Auckland /usr/bin/python3 -c " +
                         shellQuote("import time, sys\nt = " + std::to_string(ms / 1000) + "\n" +
                                    "print(time.strftime('%d/%m/%Y %H:%M:%S', time.gmtime(t) if " +
                                    (utc ? "True" : "False") + " else time.localtime(t)), end='')"));
}

class Window : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv("TZ", "Pacific/Auckland", 1);
        tzset();
        // The default settings file and the last path go to the temporary directory.
        setenv("TMPDIR", m_dir.path().c_str(), 1);
        ensureApplication();
        DialogProvider::set(&m_dialogs);
        // The filter mark is looked up from the working directory.
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        m_cwd = cwd;
        m_dir.write("images/funnel-icon.png", readAll(CORVANE_SOURCE_DIR "/KRF_decoder/images/funnel-icon.png"));
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
        mkdir((m_dir.path() + "/out").c_str(), 0755);
        m_dialogs.directory = QString::fromStdString(m_dir.path() + "/out");
    }
    void TearDown() override
    {
        DialogProvider::set(nullptr);
        EXPECT_EQ(chdir(m_cwd.c_str()), 0);
    }

    // The window's output directory becomes out/.
    void chooseOutput(MonitorWindow& w) { child<QPushButton>(&w, "chooseDestDir")->click(); }

    TempDir m_dir;
    std::string m_cwd;
    ScriptedDialogs m_dialogs;
};

std::string uidText(const std::string& hex)
{
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

} // namespace

TEST_F(Window, ShowsTheRecordingTimesAndChoicesOfTheRecorder)
{
    TempDir a, b;
    const std::string fast = record(a, 25, "Régate 3");
    const std::string slow = record(b, 10, "");
    Json::Value header = krftest::readWithPython(fast);
    const uint64_t end = uint64_t(krftest::ms(header["endReal"]));
    const uint64_t start = end - uint64_t(krftest::ms(header["endMono"]) - krftest::ms(header["startMono"]));

    auto w = window(fast);
    EXPECT_EQ(child<QLabel>(w.get(), "inputFileNameLabel")->text().toStdString(),
              fast + "\nSerial: TAL-0012345678\nFirmware: TALUNE-2024.02-rc1\nUID: " +
                  uidText(header["uid"].asString()) + "\nNote: Régate 3");
    QLabel* startLabel = child<QLabel>(w.get(), "displayStartTime");
    QLabel* endLabel = child<QLabel>(w.get(), "displayEndTime");
    EXPECT_EQ(startLabel->text().toStdString(), pythonTime(start, true));
    EXPECT_EQ(endLabel->text().toStdString(), pythonTime(end, true));
    child<QCheckBox>(w.get(), "utcCheckBox")->setChecked(false);
    EXPECT_EQ(startLabel->text().toStdString(), pythonTime(start, false));
    EXPECT_EQ(endLabel->text().toStdString(), pythonTime(end, false));
    QDateTimeEdit* startEdit = child<QDateTimeEdit>(w.get(), "startDateTimeEdit");
    QDateTimeEdit* endEdit = child<QDateTimeEdit>(w.get(), "endDateTimeEdit");
    EXPECT_EQ(startEdit->dateTime().toMSecsSinceEpoch(), qint64(start));
    // Each bound follows the other; "Dates in UTC" shows the whole recording again.
    startEdit->setDateTime(endEdit->dateTime().addSecs(60));
    EXPECT_GE(endEdit->dateTime(), startEdit->dateTime());
    child<QCheckBox>(w.get(), "utcCheckBox")->setChecked(true);
    EXPECT_EQ(startEdit->dateTime().toMSecsSinceEpoch(), qint64(start));
    EXPECT_EQ(endEdit->dateTime().toMSecsSinceEpoch(), qint64(end));
    EXPECT_EQ(startEdit->timeSpec(), Qt::UTC);

    // Resampling choices strictly below the recording's highest frequency.
    auto enabled = [&] {
        std::vector<std::string> names;
        for (const char* n : {"radioRSnoneHZ", "radioRS500HZ", "radioRS250HZ", "radioRS200HZ", "radioRS100HZ",
                              "radioRS50HZ", "radioRS25HZ", "radioRS20HZ", "radioRS10HZ", "radioRS5HZ", "radioRS2HZ",
                              "radioRS1HZ"})
            if (child<QRadioButton>(w.get(), n)->isEnabled())
                names.push_back(n);
        return names;
    };
    EXPECT_EQ(enabled(), (std::vector<std::string>{"radioRSnoneHZ", "radioRS20HZ", "radioRS10HZ", "radioRS5HZ",
                                                   "radioRS2HZ", "radioRS1HZ"}));

    // Output names: the file's first four characters and the start picker's
    // date and time, with the resampling frequency when one is chosen.
    child<QCheckBox>(w.get(), "utcCheckBox")->setChecked(true);
    chooseOutput(*w);
    char stamp[32];
    time_t t = time_t(start / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = m_dir.path() + "/out/krf4-" + stamp;
    child<QPushButton>(w.get(), "decodeButton")->click();
    ASSERT_TRUE(waitDone(w.get()));
    EXPECT_EQ(access((base + ".csv").c_str(), F_OK), 0) << base;
    child<QRadioButton>(w.get(), "radioRS10HZ")->setChecked(true);
    child<QPushButton>(w.get(), "decodeButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return access((base + "_10Hz.csv").c_str(), F_OK) == 0; }, 60000)) << base;
    ASSERT_TRUE(waitDone(w.get()));

    auto w10 = window(slow);
    EXPECT_EQ(child<QLabel>(w10.get(), "inputFileNameLabel")->text().toStdString().substr(slow.size()),
              "\nSerial: TAL-0012345678\nFirmware: TALUNE-2024.02-rc1\nUID: " +
                  uidText(krftest::readWithPython(slow)["uid"].asString()) + "\nNote: ");
    w = std::move(w10);
    EXPECT_EQ(enabled(), (std::vector<std::string>{"radioRSnoneHZ", "radioRS5HZ", "radioRS2HZ", "radioRS1HZ"}));
}

// A selection, an alias and filters set through the list and its menus:
// the window writes what the decoder alone writes with the same options.
TEST_F(Window, DecodingEqualsTheDecoderAloneWithTheSameOptions)
{
    TempDir rec;
    const std::string krf = record(rec, 25, "n");
    const std::string csv = m_dir.path() + "/window.csv";
    auto w = window(krf, false, csv); // --csv names every output
    EXPECT_EQ(itemTexts(w.get()), (QStringList{"Alpha.Heading", "Alpha.Speed", "Alpha.SpeedMax",
                                               "Beta.SPEEDOVERGROUND", "nav.Count"}));
    for (const char* name : {"Alpha.Speed", "Alpha.SpeedMax", "Beta.SPEEDOVERGROUND", "nav.Count"})
        item(w.get(), name)->setCheckState(Qt::Checked);

    m_dialogs.menuChoices = {"Add alias", "Add filter/Minimum value", "Add filter/Maximum value"};
    m_dialogs.texts = {{true, "Boat speed"}};
    m_dialogs.numbers = {{true, 1.5}, {true, 12345678}};
    w->ShowContextMenu(over(w.get(), "Alpha.Speed"));
    EXPECT_EQ(itemTexts(w.get())[1], "Boat speed [Alpha.Speed]");
    w->ShowContextMenu(over(w.get(), "Boat speed [Alpha.Speed]"));
    w->ShowContextMenu(over(w.get(), "Beta.SPEEDOVERGROUND"));
    EXPECT_EQ(m_dialogs.labels,
              (QStringList{"Allias|New name :|Alpha.Speed",
                           "QInputDialog::getDouble()|Delete all lines with values under :|-10000000|10000000|6",
                           "QInputDialog::getDouble()|Delete all lines with values above :|-10000000|10000000|6"}));
    EXPECT_EQ(lines(child<QListWidget>(w.get(), "filtersView")),
              (QStringList{"Alpha.Speed > 1.5", "Beta.SPEEDOVERGROUND < 1.23457e+07"}));
    EXPECT_FALSE(item(w.get(), "Boat speed [Alpha.Speed]")->icon().isNull());
    EXPECT_TRUE(item(w.get(), "Alpha.SpeedMax")->icon().isNull());

    child<QComboBox>(w.get(), "floatFormatBox")->setCurrentText("3 decimals");
    child<QCheckBox>(w.get(), "msecsCheckBox")->setChecked(true);
    child<QRadioButton>(w.get(), "leaveBlankCells")->setChecked(true);
    child<QPushButton>(w.get(), "decodeButton")->click();
    ASSERT_TRUE(waitDone(w.get()));
    EXPECT_EQ(child<QProgressBar>(w.get(), "progressBar")->text(), "Done.");

    auto d = makeDecoder(krf);
    d->unselectAllVars();
    for (const VarDesc& v : d->getVariables())
        d->m_selected[v.id.varId] = v.name != "Alpha.Heading";
    d->m_aliases = {{"Alpha.Speed", "Boat speed"}};
    d->m_filters = {{"Alpha.Speed", "minimum", "1.5"}, {"Beta.SPEEDOVERGROUND", "maximum", "1.23457e+07"}};
    d->setFloatFormat("3 decimals");
    d->m_milliseconds = true;
    d->m_leaveBlank = true;
    d->m_csvPath = m_dir.path() + "/alone.csv";
    ASSERT_TRUE(d->run());
    const std::string written = readAll(csv);
    EXPECT_EQ(written, readAll(d->outputPath()));
    EXPECT_NE(written.find("Boat speed"), std::string::npos);
    EXPECT_EQ(written, pythonCsv(krf, testsupport::parseJson(R"({"float": "3 decimals", "ms": true, "blank": true,
        "select": ["Alpha.Speed", "Alpha.SpeedMax", "Beta.SPEEDOVERGROUND", "nav.Count"],
        "aliases": [["Alpha.Speed", "Boat speed"]],
        "filters": [["Alpha.Speed", "minimum", "1.5"], ["Beta.SPEEDOVERGROUND", "maximum", "1.23457e+07"]]})")));
}

TEST_F(Window, CancelStopsARunAtOnceAndCompletionFollows)
{
    const std::string krf = large(m_dir, 250000); // a million records
    auto w = window(krf, false, m_dir.path() + "/cancel.csv", true);
    child<QPushButton>(w.get(), "decodeButton")->click();
    EXPECT_FALSE(child<QLineEdit>(w.get(), "varFilter")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return child<QProgressBar>(w.get(), "progressBar")->value() > 0; }, 60000));
    child<QPushButton>(w.get(), "cancelButton")->click();
    // The decoding has ended when the click returns.
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
    ASSERT_TRUE(waitDone(w.get()));
    EXPECT_TRUE(child<QPushButton>(w.get(), "decodeButton")->isEnabled());
    EXPECT_TRUE(child<QLineEdit>(w.get(), "varFilter")->isEnabled());
    const std::string csv = readAll(m_dir.path() + "/cancel.csv");
    const size_t rows = size_t(std::count(csv.begin(), csv.end(), '\n')) - 1;
    EXPECT_GT(rows, 0u);
    EXPECT_LT(rows, 250000u);
    EXPECT_EQ(csv.back(), '\n') << "the last row is whole";
}

// The list buttons, the variable filter, the menus and Load Config would
// rebuild the list from the decoder that runs: they refuse while it runs.
TEST_F(Window, ListActionsAreRefusedWhileADecodingRuns)
{
    const std::string krf = large(m_dir, 250000);
    auto w = window(krf, false, m_dir.path() + "/busy.csv", true);
    const QStringList before = itemTexts(w.get());
    child<QPushButton>(w.get(), "decodeButton")->click();
    QTest::keyClicks(child<QLineEdit>(w.get(), "varFilter"), "Count");
    QMetaObject::invokeMethod(w.get(), "on_varFilter_textEdited", Q_ARG(QString, QStringLiteral("Count")));
    QMetaObject::invokeMethod(w.get(), "on_unselectAllButton_clicked");
    w->ShowContextMenu(over(w.get(), "Alpha.Speed"));
    QAction* load = w->findChild<QAction*>("actionCharger");
    ASSERT_TRUE(load);
    EXPECT_FALSE(load->isEnabled());
    load->trigger();
    EXPECT_EQ(itemTexts(w.get()), before);
    EXPECT_EQ(m_dialogs.menusOpened, 0);
    for (int row = 0; row < vars(w.get())->count(); ++row)
        EXPECT_EQ(vars(w.get())->item(row)->checkState(), Qt::Checked);
    child<QPushButton>(w.get(), "cancelButton")->click();
    ASSERT_TRUE(waitDone(w.get()));
    EXPECT_TRUE(load->isEnabled());
}

// Keys that share a prefix: removing one filter or alias leaves the other's
// line, entry, text and mark.
TEST_F(Window, RemovingAFilterOrAliasLeavesThoseOfALongerName)
{
    TempDir rec;
    auto w = window(record(rec, 25, ""));
    QListWidget* filters = child<QListWidget>(w.get(), "filtersView");
    m_dialogs.menuChoices = {"Add filter/Minimum value", "Add filter/Minimum value"};
    m_dialogs.numbers = {{true, 2}, {true, 3}};
    w->ShowContextMenu(over(w.get(), "Alpha.Speed"));
    w->ShowContextMenu(over(w.get(), "Alpha.SpeedMax"));
    ASSERT_EQ(lines(filters), (QStringList{"Alpha.Speed > 2", "Alpha.SpeedMax > 3"}));

    m_dialogs.menuChoices = {"Delete"};
    w->ShowContextMenu2(filters->visualItemRect(filters->item(0)).center());
    EXPECT_EQ(lines(filters), QStringList{"Alpha.SpeedMax > 3"});
    EXPECT_EQ(w->filterList(), (QList<QStringList>{{"Alpha.SpeedMax", "minimum", "3"}}));
    EXPECT_TRUE(item(w.get(), "Alpha.Speed")->icon().isNull());
    EXPECT_FALSE(item(w.get(), "Alpha.SpeedMax")->icon().isNull());

    // The same from the variable list's menu.
    m_dialogs.menuChoices = {"Add filter/Maximum value", "Remove filter"};
    m_dialogs.numbers = {{true, 9}};
    w->ShowContextMenu(over(w.get(), "Alpha.Speed"));
    w->ShowContextMenu(over(w.get(), "Alpha.Speed"));
    EXPECT_EQ(lines(filters), QStringList{"Alpha.SpeedMax > 3"});
    EXPECT_FALSE(item(w.get(), "Alpha.SpeedMax")->icon().isNull());

    m_dialogs.menuChoices = {"Add alias", "Add alias", "Remove alias"};
    m_dialogs.texts = {{true, "Speed"}, {true, "Max"}};
    w->ShowContextMenu(over(w.get(), "Alpha.Speed"));
    w->ShowContextMenu(over(w.get(), "Alpha.SpeedMax"));
    w->ShowContextMenu(over(w.get(), "Speed [Alpha.Speed]"));
    EXPECT_EQ(w->aliasList(), (QList<QStringList>{{"Alpha.SpeedMax", "Max"}}));
    EXPECT_EQ(itemTexts(w.get())[1], "Alpha.Speed");
    EXPECT_EQ(itemTexts(w.get())[2], "Max [Alpha.SpeedMax]");

    // A cancelled or empty dialog changes nothing; a menu over no line opens none.
    m_dialogs.menuChoices = {"Add alias", "Add alias", "Add filter/Minimum value"};
    m_dialogs.texts = {{false, "x"}, {true, ""}};
    m_dialogs.numbers = {{false, 4}};
    for (int i = 0; i < 3; ++i)
        w->ShowContextMenu(over(w.get(), "Alpha.Heading"));
    EXPECT_EQ(itemTexts(w.get())[0], "Alpha.Heading");
    EXPECT_EQ(lines(filters), QStringList{"Alpha.SpeedMax > 3"});
    const int opened = m_dialogs.menusOpened;
    w->ShowContextMenu(QPoint(-50, -50));
    w->ShowContextMenu2(QPoint(-50, -50));
    EXPECT_EQ(m_dialogs.menusOpened, opened);
}

TEST_F(Window, VariableFilterKeepsHiddenChoices)
{
    TempDir rec;
    auto w = window(record(rec, 25, ""));
    QLineEdit* filter = child<QLineEdit>(w.get(), "varFilter");
    item(w.get(), "Alpha.Heading")->setCheckState(Qt::Checked);
    QTest::keyClicks(filter, "speed");
    EXPECT_EQ(itemTexts(w.get()), (QStringList{"Alpha.Speed", "Alpha.SpeedMax", "Beta.SPEEDOVERGROUND"}));
    item(w.get(), "Alpha.Speed")->setCheckState(Qt::Checked);
    filter->selectAll();
    QTest::keyClick(filter, Qt::Key_Backspace);
    EXPECT_EQ(itemTexts(w.get()).size(), 5);
    EXPECT_EQ(item(w.get(), "Alpha.Heading")->checkState(), Qt::Checked);
    EXPECT_EQ(item(w.get(), "Alpha.Speed")->checkState(), Qt::Checked);
    EXPECT_EQ(item(w.get(), "Alpha.SpeedMax")->checkState(), Qt::Unchecked);

    // An alias is matched too.
    m_dialogs.menuChoices = {"Add alias"};
    m_dialogs.texts = {{true, "Boat"}};
    w->ShowContextMenu(over(w.get(), "nav.Count"));
    QTest::keyClicks(filter, "BOAT");
    EXPECT_EQ(itemTexts(w.get()), QStringList{"Boat [nav.Count]"});
    child<QPushButton>(w.get(), "selectAllButton")->click();
    filter->clear();
    QMetaObject::invokeMethod(w.get(), "on_varFilter_textEdited", Q_ARG(QString, QString()));
    EXPECT_EQ(item(w.get(), "Boat [nav.Count]")->checkState(), Qt::Checked);
    EXPECT_EQ(item(w.get(), "Alpha.SpeedMax")->checkState(), Qt::Unchecked);
}

// Two recordings chosen at once are decoded in turn, each over its whole
// range; the verbose listing comes twice and the second run's progress
// starts at "0% ".
TEST_F(Window, TwoRecordingsInTurnWithVerbose)
{
    TempDir a, b;
    const std::string first = record(a, 25, "");
    const std::string second = record(b, 25, "");
    StderrCapture out(1);
    auto w = window("", true);
    chooseOutput(*w);
    m_dialogs.openFiles = QStringList{QString::fromStdString(first), QString::fromStdString(second)};
    child<QPushButton>(w.get(), "chooseInputFile")->click();
    child<QPushButton>(w.get(), "selectAllButton")->click();
    child<QComboBox>(w.get(), "columnSeparatorBox")->setCurrentText(",");
    child<QComboBox>(w.get(), "decimalSeparatorBox")->setCurrentText(",");
    child<QPushButton>(w.get(), "decodeButton")->click();
    ASSERT_TRUE(waitDone(w.get()));
    EXPECT_EQ(child<QLabel>(w.get(), "errorLabel")->text(),
              "ERROR: Decimal separator and column separator cannot be identical");
    const std::string text = out.text();
    out.restore();
    const size_t one = text.find("KRF decode parameters : \n  - KRF file : " + first + "\n");
    const size_t two = text.find("KRF decode parameters : \n  - KRF file : " + second + "\n");
    ASSERT_NE(one, std::string::npos) << text;
    ASSERT_NE(two, std::string::npos) << text;
    EXPECT_LT(one, two);
    EXPECT_NE(text.find("  - Column separator : ,\n  - Decimal separator : ,\n"), std::string::npos) << text;
    // The first word printed after each listing.
    auto progressAfter = [&](size_t listing) {
        size_t eol = text.find('\n', text.find("  - Unit line : ", listing));
        return text.substr(eol + 1, text.find(' ', eol + 1) - eol);
    };
    EXPECT_NE(progressAfter(one), "0% ") << "the first run never prints 0";
    EXPECT_NE(text.find("100% \n", one), std::string::npos) << text;
    EXPECT_EQ(progressAfter(two), "0% ") << text.substr(two);

    // Both files cover their whole recording (the second is numbered when
    // both started in the same second).
    std::string previous;
    for (const std::string& krf : {first, second}) {
        auto d = makeDecoder(krf);
        char stamp[32];
        time_t t = time_t(d->m_startRealMs / 1000);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        const std::string name = m_dir.path() + "/out/krf4-" + stamp + (previous == stamp ? " (2)" : "") + ".csv";
        previous = stamp;
        Json::Value o = testsupport::parseJson(R"({"sep": ",", "dec": ",", "float": "Talune"})");
        EXPECT_EQ(readAll(name), pythonCsv(krf, o)) << krf;
    }
}

TEST_F(Window, DecodingErrorIsShownAndCompletionFollows)
{
    KrfFile k;
    k.groups = {{1, "g"}};
    k.vars = {{2, 1, KRF_STRING, 0, 0, "s"}};
    k.time(0);
    k.raw<uint16_t>(2), k.raw<uint8_t>(40), k.stream += std::string(40, 'x');
    const std::string krf = k.write(m_dir.path() + "/bad.krf");
    StderrCapture out(1);
    auto w = window(krf, false, m_dir.path() + "/bad.csv");
    child<QPushButton>(w.get(), "decodeButton")->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return child<QLabel>(w.get(), "errorLabel")->text() == "Failed to read file content"; }, 60000));
    ASSERT_TRUE(waitDone(w.get()));
    EXPECT_NE(out.text().find("Error while decoding: Failed to read file content\n"), std::string::npos) << out.text();
}

TEST_F(Window, AboutBoxShowsTheVersionAndClosesOnOk)
{
    auto w = window("");
    bool seen = false;
    m_dialogs.onDialog = [&](QDialog& d) {
        seen = true;
        EXPECT_EQ(d.windowTitle(), "Version");
        EXPECT_EQ(child<QLabel>(&d, "versionLabel")->text(), "KRF_decoder version TALUNE-2024.02");
        EXPECT_EQ(child<QLabel>(&d, "formatLabel")->text(), "KRF format version 4");
        d.show();
        QPushButton* ok = child<QPushButton>(&d, "okButton");
        EXPECT_EQ(ok->text(), "Ok");
        ok->click();
        EXPECT_FALSE(d.isVisible());
    };
    QAction* about = w->findChild<QAction*>("actionA_Propos");
    ASSERT_TRUE(about);
    about->trigger();
    EXPECT_TRUE(seen);
    EXPECT_EQ(w->windowTitle(), "KRF_decoder");
    EXPECT_FALSE(w->windowIcon().isNull());
    EXPECT_FALSE(child<QLabel>(w.get(), "label_9")->pixmap(Qt::ReturnByValue).isNull());
}

TEST_F(Window, ProgressIsClampedAndPrintedOnce)
{
    auto w = window("", true);
    StderrCapture out(1);
    std::string none;
    MonitorWindow::onDecoderProgress(none, none, 50, 100, "");
    MonitorWindow::onDecoderProgress(none, none, 51, 100, "");
    MonitorWindow::onDecoderProgress(none, none, 3, 100, "");
    MonitorWindow::onDecoderProgress(none, none, 900, 100, ""); // a damaged size
    MonitorWindow::onDecoderProgress(none, none, 0, 0, "");
    w->showProgress();
    EXPECT_EQ(out.text(), "50% 3% 100% \n0% ");
    EXPECT_EQ(child<QProgressBar>(w.get(), "progressBar")->value(), 0);
    MonitorWindow::onDecoderProgress(none, none, 1000, 100, "");
    w->showProgress();
    EXPECT_EQ(child<QProgressBar>(w.get(), "progressBar")->value(), 100);
}
