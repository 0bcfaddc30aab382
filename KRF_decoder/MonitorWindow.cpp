// The window: construction, loading a recording, time range, decoding,
// progress, completion and cancel. The variable list is in
// MonitorWindowVars.cpp, the settings file in MonitorWindowConfig.cpp.

#include "MonitorWindow.h"

#include "APropos.h"
#include "Decoder.h"
#include "DecoderRunnable.h"
#include "DialogProvider.h"
#include "MonitorWindowForm.h"
#include "ProcessSettings.h"
#include "VarItem.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLCDNumber>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutexLocker>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QThreadPool>
#include <QTimer>
#include <QAction>

#include <json/json.h>

#include <cstdlib>
#include <iostream>

namespace ProcessSettings {
// Set by the MonitorWindow constructor. Being process-wide, they can also be read by the static
// callbacks, which have no window of their own.
bool verbose = false;
bool batch = false;
bool allData = false;
bool info = false;
bool influx = false;
} // namespace ProcessSettings

using namespace ProcessSettings;

namespace {

// The static decoder callbacks reach the window through this pointer, from whichever thread runs
// the decoder. It is null until the constructor sets it and again once the destructor has cleared
// it.
std::atomic<MonitorWindow*> g_window{nullptr};
// The last percentage printed in verbose mode, never reset.
std::atomic<unsigned> g_lastPrinted{0};

const char* const IDENTICAL_SEPARATORS = "ERROR: Decimal separator and column separator cannot be identical";

QString utf8(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }

// Converts aliases and filters to the UTF-8 form the decoder takes. Nesting and order are kept,
// and an empty entry becomes an empty vector, which the decoder skips.
std::vector<std::vector<std::string>> utf8Entries(const QList<QStringList>& list)
{
    std::vector<std::vector<std::string>> out;
    for (const QStringList& entry : list) {
        std::vector<std::string> texts;
        for (const QString& s : entry)
            texts.push_back(s.toUtf8().toStdString());
        out.push_back(texts);
    }
    return out;
}

} // namespace

// A free function because Q_INIT_RESOURCE cannot be used inside a namespace. The call is needed
// when the resources are linked in from a static library.
static void initResources() { Q_INIT_RESOURCE(KRF_decoder); }

// The order matters: widgets first, then the settings applied to them, then the window pointer,
// timers and frequency table, and only then the recording, since loading and decoding use all of
// these. In batch mode the decoding is started from here too.
MonitorWindow::MonitorWindow(const std::string& krfPath, const std::string& csvName, const std::string& confPath,
                             bool allData, bool batch, bool verbose, bool info, const char* influxUrl,
                             const char* influxDatabase, const char* influxMeasurement, const char* influxGateway,
                             QWidget* parent)
    : QMainWindow(parent), m_ui(new Ui_MonitorWindow)
{
    initResources();
    // The parameters hide the globals of the same names, so the prefix is needed to reach the
    // globals.
    ProcessSettings::batch = batch;
    ProcessSettings::allData = allData;
    ProcessSettings::verbose = verbose;
    ProcessSettings::info = info;
    // A database or measurement name switches to Influx output; a URL or gateway alone does not.
    ProcessSettings::influx = influxDatabase || influxMeasurement;
    m_csvName = utf8(csvName);
    if (influxUrl)
        m_influxUrl = influxUrl;
    if (influxDatabase)
        m_influxDatabase = influxDatabase;
    if (influxMeasurement)
        m_influxMeasurement = influxMeasurement;
    if (influxGateway)
        m_influxGateway = influxGateway;

    m_updatingTimes = false;
    m_ui->setupUi(this);
    m_ui->progressBar->setValue(0);

    chooseConfigFile(confPath);
    applyConfig();

    m_runnable = nullptr;
    g_window = this;
    m_percent = 0;

    m_secondTimer = new QTimer(this);
    m_secondTimer->setInterval(1000);
    connect(m_secondTimer, &QTimer::timeout, this, &MonitorWindow::showTime);
    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, &MonitorWindow::showProgress);
    connect(m_ui->startDateTimeEdit, &QDateTimeEdit::dateTimeChanged, this, &MonitorWindow::on_startDateTimeChanged);
    connect(m_ui->endDateTimeEdit, &QDateTimeEdit::dateTimeChanged, this, &MonitorWindow::on_endDateTimeChanged);

    // Frequencies in Hz with their buttons, where 0 stands for no resampling. Loading a file and
    // starting a decoding both read the table, so it has to be filled before either.
    m_frequencyButtons = {{0, m_ui->radioRSnoneHZ}, {500, m_ui->radioRS500HZ}, {250, m_ui->radioRS250HZ},
                          {200, m_ui->radioRS200HZ}, {100, m_ui->radioRS100HZ}, {50, m_ui->radioRS50HZ},
                          {25, m_ui->radioRS25HZ},   {20, m_ui->radioRS20HZ},   {10, m_ui->radioRS10HZ},
                          {5, m_ui->radioRS5HZ},     {2, m_ui->radioRS2HZ},     {1, m_ui->radioRS1HZ}};

    if (!krfPath.empty()) {
        m_inputFiles = QStringList{utf8(krfPath)};
        loadInputFile(m_inputFiles.first());
        if (ProcessSettings::batch) {
            // Status 3 marks this refusal, apart from 1 for an error on loading and 2 for a failed
            // decoding.
            if (!selectionInRecording())
                std::exit(3);
            // A single file is decoded on the thread pool, so this returns at once and the
            // completion comes later through the event loop.
            on_decodeButton_clicked();
        }
    }
}

MonitorWindow::~MonitorWindow()
{
    if (m_runnable)
        m_runnable->m_decoder->m_stop = true;
    // The worker still uses the decoder and may call the static callbacks, so it must have ended
    // before the pointer is cleared and the runnable deleted. The stop flag above shortens this
    // wait, which covers everything in the global pool.
    QThreadPool::globalInstance()->waitForDone();
    if (m_defaultConf)
        QFile::remove(m_confPath);
    MonitorWindow* self = this;
    // Clears the pointer only if it still names this window, so that one created later stays
    // registered.
    g_window.compare_exchange_strong(self, nullptr);
    delete m_runnable;
    delete m_ui;
}

Decoder* MonitorWindow::decoder() const { return m_runnable ? m_runnable->m_decoder : nullptr; }

// ---- Loading ------------------------------------------------------------------

void MonitorWindow::loadInputFile(const QString& path)
{
    m_ui->progressBar->setFormat(QStringLiteral("%p%"));
    m_config["inputDirName"] = QFileInfo(path).absolutePath().toStdString();
    m_ui->inputFileNameLabel->setText(path);

    // This deletes the decoder as well, so no decoding may be running here, and a pointer got
    // earlier from decoder() is no longer valid.
    delete m_runnable;
    m_runnable = nullptr;
    // The constructor already reads the recording's description: the error, version, names and
    // times are used below without a call to run(). Both callbacks are static and find the window
    // through g_window.
    Decoder* d = new Decoder(path.toUtf8().toStdString(), verbose, influx, m_influxBatchSize, m_influxUrl,
                             m_influxDatabase, m_influxMeasurement, m_influxGateway, onDecoderProgress, false, true);
    m_runnable = new DecoderRunnable(d, notifyJobComplete);

    // Without a window nobody sees the error otherwise: information read
    // from a file that is no recording would be all zeros.
    if (!d->m_lastError.empty() && (batch || info)) {
        std::cout << d->m_lastError << std::endl;
        std::exit(1);
    }

    // Versions up to 2 hold no serial, firmware or identifier.
    const bool identified = d->m_version > 2;
    m_ui->inputFileNameLabel->setText(path + QStringLiteral("\nSerial: ") + utf8(d->serial()) +
                                      QStringLiteral("\nFirmware: ") + utf8(d->firmware()) + QStringLiteral("\nUID: ") +
                                      (identified ? utf8(d->getUid()) : QString()) + QStringLiteral("\nNote: ") +
                                      utf8(d->note()));
    m_fileStartMs = d->m_startRealMs;
    m_fileEndMs = d->m_endRealMs;

    // Information mode ends the process here, before the variable list and the controls are
    // filled.
    if (info) {
        printInfoDocument();
        std::exit(0);
    }

    showFileTimes();
    fillVarList();
    m_ui->samplingBox->setEnabled(true);
    enableResamplingChoices(d->m_header.logInfo.m_maxFreq);
    m_ui->cellFillBox->setEnabled(true);
    m_ui->decodeButton->setEnabled(true);
}

void MonitorWindow::printInfoDocument()
{
    Decoder* d = decoder();
    Json::Value doc(Json::objectValue);
    doc["start"] = Json::UInt64(d->m_startRealMs);
    doc["end"] = Json::UInt64(d->m_endRealMs);
    doc["krfversion"] = Json::UInt(d->m_version);
    doc["size"] = Json::UInt(d->m_totalBytes);
    doc["note"] = d->note();
    // For older versions these keys are left out, not printed empty, so a reader of the document
    // must treat them as optional.
    if (d->m_version > 2) {
        doc["firmware"] = d->firmware();
        doc["uid"] = d->getUid();
        doc["serial"] = d->serial();
    }
    Json::Value data(Json::arrayValue);
    for (const VarDesc& v : d->getVariables()) {
        Json::Value var(Json::objectValue);
        var["name"] = v.name;
        var["type"] = Json::UInt(v.type);
        var["unintsymb"] = v.unitSymbol;
        data.append(var);
    }
    doc["data"] = data;
    std::cout << doc << std::endl;
}

// Shows the whole recording in the chosen zone. A range picked by the user is lost, also when only
// the UTC box has changed.
void MonitorWindow::showFileTimes()
{
    const Qt::TimeSpec zone = m_ui->utcCheckBox->isChecked() ? Qt::UTC : Qt::LocalTime;
    m_ui->startDateTimeEdit->setEnabled(false);
    m_ui->endDateTimeEdit->setEnabled(false);
    // Setting a picker emits dateTimeChanged. The flag keeps the two handlers from turning the new
    // value of one picker into a limit for the other.
    m_updatingTimes = true;
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(qint64(m_fileStartMs), zone);
    const QDateTime end = QDateTime::fromMSecsSinceEpoch(qint64(m_fileEndMs), zone);
    // Limits left by an earlier file or selection would clamp the new times, so they are removed
    // before the times are set.
    for (QDateTimeEdit* edit : {m_ui->startDateTimeEdit, m_ui->endDateTimeEdit}) {
        edit->clearMinimumDateTime();
        edit->clearMaximumDateTime();
        edit->setTimeSpec(zone);
    }
    m_ui->startDateTimeEdit->setDateTime(start);
    m_ui->endDateTimeEdit->setDateTime(end);
    const QString format = QStringLiteral("dd/MM/yyyy HH:mm:ss");
    m_ui->displayStartTime->setText(start.toString(format));
    m_ui->displayEndTime->setText(end.toString(format));
    m_ui->startDateTimeEdit->setEnabled(true);
    m_ui->endDateTimeEdit->setEnabled(true);
    m_updatingTimes = false;
    m_timesShown = true;
}

void MonitorWindow::utcChanged(bool)
{
    // Before a file has been loaded there are no times to convert.
    if (m_timesShown)
        showFileTimes();
}

void MonitorWindow::on_startDateTimeChanged(QDateTime t)
{
    // The start becomes the earliest end that can be picked, and Qt moves an earlier end up to it.
    // With the handler for the end, this keeps the user from reversing the range.
    if (!m_updatingTimes)
        m_ui->endDateTimeEdit->setMinimumDateTime(t);
}

void MonitorWindow::on_endDateTimeChanged(QDateTime t)
{
    if (!m_updatingTimes)
        m_ui->startDateTimeEdit->setMaximumDateTime(t);
}

void MonitorWindow::enableResamplingChoices(float maxFreq)
{
    // A choice has to lie strictly below the recording's highest frequency: at 100 Hz the 50 Hz
    // button is enabled and the 100 Hz one is not. No resampling is always offered.
    for (const auto& f : m_frequencyButtons)
        f.second->setEnabled(f.first == 0 || maxFreq > float(f.first));
}

void MonitorWindow::inputFileChoose()
{
    m_ui->samplingBox->setEnabled(false);
    m_ui->varFilter->setEnabled(true);
    // A setting that is missing or is not a text counts as an empty directory.
    const QString dir = utf8(m_config.get("inputDirName", "").isString() ? m_config["inputDirName"].asString() : "");
    QStringList files = DialogProvider::instance().openFileNames(this, tr("Open log file"), dir, tr("Log Files (*.krf)"));
    if (files.isEmpty())
        return;
    // Only the first file is loaded and shown now; on_decodeButton_clicked loads the others, each
    // in its turn.
    m_inputFiles = files;
    loadInputFile(m_inputFiles.first());
}

void MonitorWindow::outputDirChoose()
{
    const QString dir = utf8(m_config.get("outputDirName", "").isString() ? m_config["outputDirName"].asString() : "");
    QString chosen = DialogProvider::instance().existingDirectory(this, tr("Choose output directory"), dir);
    // An empty answer means the dialog was cancelled, and the former directory stays in use.
    if (chosen.isEmpty())
        return;
    m_config["outputDirName"] = chosen.toUtf8().toStdString();
    m_ui->outputDirNameLabel->setText(QDir(chosen).absolutePath());
}

void MonitorWindow::wsConnection(bool connected) { m_ui->connectionLabel->setEnabled(connected); }

// ---- Decoding ------------------------------------------------------------------

// Every control that starts, shapes or reads a decoding; the list, its
// buttons, the filter and Load Config too, since they would rebuild the list
// from the decoder that runs.
void MonitorWindow::setControlsLocked(bool locked)
{
    for (QWidget* w : std::initializer_list<QWidget*>{m_ui->decodeButton, m_ui->chooseInputFile, m_ui->chooseDestDir,
                                                      m_ui->samplingBox, m_ui->cellFillBox, m_ui->msecsCheckBox,
                                                      m_ui->utcCheckBox, m_ui->startDateTimeEdit, m_ui->endDateTimeEdit,
                                                      m_ui->varFilter, m_ui->selectAllButton, m_ui->unselectAllButton})
        w->setEnabled(!locked);
    m_ui->actionCharger->setEnabled(!locked);
    // Cancel works the other way round: it can be used only during a decoding. m_running also
    // makes on_decodeButton_clicked return at once if it is called meanwhile.
    m_ui->cancelButton->setEnabled(locked);
    m_running = locked;
}

void MonitorWindow::lockControls() { setControlsLocked(true); }

void MonitorWindow::unlockControls() { setControlsLocked(false); }

QString MonitorWindow::frequencySuffix() const
{
    // A frequency of 100 gives "_100Hz". Without resampling the suffix is empty and the file name
    // ends with the start time.
    for (const auto& f : m_frequencyButtons)
        if (f.second->isChecked() && f.first != 0)
            return QStringLiteral("_") + QString::number(f.first) + QStringLiteral("Hz");
    return QString();
}

// Decodes the chosen files one after the other. Each turn copies the state of the controls into
// the decoder and then starts it. The first file is already loaded; each later one gets a new
// decoder at the start of its turn.
void MonitorWindow::on_decodeButton_clicked()
{
    if (!m_runnable || m_running)
        return;
    m_filterText.clear();
    // The ticks have to be saved before fillVarList or loadInputFile rebuilds the list that shows
    // them.
    saveSelectedVars();
    m_jobFailed = false;
    const int count = std::max(1, int(m_inputFiles.size()));
    for (int i = 0; i < count; ++i) {
        if (i == 0)
            fillVarList();
        else
            loadInputFile(m_inputFiles[i]);
        m_ui->errorLabel->setText(QStringLiteral("..."));
        lockControls();
        m_ui->progressBar->setFormat(QStringLiteral("%p%"));
        {
            // The text is shared with onDecoderProgress, which may write it from the decoder's
            // thread.
            QMutexLocker lock(&m_errorMutex);
            m_errorText.clear();
        }
        m_secondTimer->start();
        m_progressTimer->start();
        m_elapsed = QTime(0, 0, 0);

        const QString path = i < m_inputFiles.size() ? m_inputFiles[i] : m_ui->inputFileNameLabel->text();
        const QString suffix = frequencySuffix();
        const QDateTime start = m_ui->startDateTimeEdit->dateTime();
        const QString outputDir = utf8(m_config.get("outputDirName", "").isString() ? m_config["outputDirName"].asString() : "");
        // The name is made of the first four characters of the recording's name, the start date,
        // the start time and the suffix: "LOG1234.krf" at 100 Hz begins with "LOG1-" and ends with
        // "_100Hz.csv".
        const QString outputName = outputDir + QStringLiteral("/") + QFileInfo(path).completeBaseName().left(4) +
                                   QStringLiteral("-") + start.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral("-") +
                                   start.toString(QStringLiteral("hhmmss")) + suffix + QStringLiteral(".csv");

        Decoder& d = *m_runnable->m_decoder;
        d.m_leaveBlank = m_ui->leaveBlankCells->isChecked();
        d.m_milliseconds = m_ui->msecsCheckBox->isChecked();
        d.setFloatFormat(m_ui->floatFormatBox->currentText().toStdString());
        d.setColumnSeparator(m_ui->columnSeparatorBox->currentText().toStdString());
        d.setDecimalSeparator(m_ui->decimalSeparatorBox->currentText().toStdString());
        d.m_utc = m_ui->utcCheckBox->isChecked();
        d.m_unitLine = m_ui->unitLineCheckBox->isChecked();
        d.m_aliases = utf8Entries(m_aliasList);
        d.m_filters = utf8Entries(m_filterList);
        // The message does not stop the decoding. The fields that hold the shared character are
        // then quoted by appendField.
        if (m_ui->columnSeparatorBox->currentText() == m_ui->decimalSeparatorBox->currentText())
            m_ui->errorLabel->setText(QString::fromLatin1(IDENTICAL_SEPARATORS));
        // The cast takes for granted that every row of the list is a VarItem. The flags are
        // indexed by varId, not by row, because the list has an order of its own; prepareRun
        // copies them to the columns.
        for (int row = 0; row < m_ui->varsView->count(); ++row) {
            auto* item = static_cast<VarItem*>(m_ui->varsView->item(row));
            d.m_selected[item->m_id.varId] = item->checkState() == Qt::Checked;
        }
        for (const auto& f : m_frequencyButtons)
            if (f.second->isChecked())
                d.setResamplingFreq(Decoder::RESAMPLING_FREQ(f.first));
        // A name given to the constructor replaces the built one for every file. When the name is
        // taken, openOutput adds a number.
        d.m_csvPath = (m_csvName.isEmpty() ? outputName : m_csvName).toUtf8().toStdString();
        if (verbose)
            printParameters(path, suffix);

        // The pickers show whole seconds: one that still shows the file's
        // first or last second stands for the file's exact start or end.
        const uint64_t startMs = uint64_t(m_ui->startDateTimeEdit->dateTime().toMSecsSinceEpoch());
        const uint64_t endMs = uint64_t(m_ui->endDateTimeEdit->dateTime().toMSecsSinceEpoch());
        // With a file start of 5000250 ms the picker gives 5000000; both are second 5000, so
        // 5000250 is used. At the end, 9000000 likewise becomes 9000750, without which the last
        // 750 ms would be cut off.
        d.m_selectedStart = startMs / 1000 == m_fileStartMs / 1000 ? m_fileStartMs : startMs;
        d.m_selectedEnd = endMs / 1000 == m_fileEndMs / 1000 ? m_fileEndMs : endMs;
        m_ui->progressBar->setRange(0, 100);

        // Several files run on this thread, because each turn deletes the runnable of the one
        // before, which must have returned by then. The event loop stands still meanwhile, so the
        // timers do not fire and the queued jobComplete calls wait until the loop has ended.
        if (count == 1)
            QThreadPool::globalInstance()->start(m_runnable, 0);
        else
            m_runnable->run();
    }
}

void MonitorWindow::printParameters(const QString& path, const QString& suffix)
{
    Decoder& d = *m_runnable->m_decoder;
    std::cout << "KRF decode parameters : " << std::endl;
    std::cout << "  - KRF file : " << path.toStdString() << std::endl;
    if (!influx) {
        std::cout << "  - CSV file : " << d.m_csvPath << std::endl;
    } else {
        // The URL is printed through redactUrl, not as it was given.
        std::cout << "  - InfluxUrl : " << redactUrl(m_influxUrl) << std::endl;
        std::cout << "  - InfluxDB : " << m_influxDatabase << std::endl;
        std::cout << "  - InfluxMesurement : " << m_influxMeasurement << std::endl;
        std::cout << "  - InfluxBatchSize : " << m_influxBatchSize << std::endl;
    }
    std::cout << "  - Talume Serial num : " << d.serial() << std::endl;
    std::cout << "  - Start : " << m_ui->startDateTimeEdit->dateTime().toString().toStdString() << std::endl;
    std::cout << "  - End : " << m_ui->endDateTimeEdit->dateTime().toString().toStdString() << std::endl;
    std::cout << "  - Resampling : " << suffix.toStdString() << std::endl;
    std::cout << "  - Leave Blank Cell : " << m_ui->leaveBlankCells->isChecked() << std::endl;
    std::cout << "  - Msec in date : " << m_ui->msecsCheckBox->isChecked() << std::endl;
    std::cout << "  - Float format : " << m_ui->floatFormatBox->currentText().toStdString() << std::endl;
    std::cout << "  - Column separator : " << m_ui->columnSeparatorBox->currentText().toStdString() << std::endl;
    std::cout << "  - Decimal separator : " << m_ui->decimalSeparatorBox->currentText().toStdString() << std::endl;
    std::cout << "  - UTC : " << m_ui->utcCheckBox->isChecked() << std::endl;
    std::cout << "  - Unit line : " << m_ui->unitLineCheckBox->isChecked() << std::endl;
    if (!m_aliasList.isEmpty()) {
        std::cout << "  - Aliases : " << std::endl;
        // value() gives an empty string for an entry that is too short, where indexing would go
        // out of range.
        for (const QStringList& a : m_aliasList)
            std::cout << "    - " << a.value(0).toStdString() << " = " << a.value(1).toStdString() << std::endl;
    }
    if (!m_filterList.isEmpty()) {
        std::cout << "  - Filters : " << std::endl;
        for (const QStringList& f : m_filterList)
            std::cout << "    - " << f.value(0).toStdString() << " = " << f.value(1).toStdString() << std::endl;
    }
}

// ---- Progress, completion, cancel ------------------------------------------------

void MonitorWindow::onDecoderProgress(std::string&, std::string&, unsigned done, unsigned total,
                                      const std::string& message)
{
    // This may run on the decoder's thread, so it touches no widget. It leaves the percentage and
    // the message in the window, and showProgress displays them at the next tick of its timer.
    MonitorWindow* w = g_window.load();
    if (!w)
        return;
    // Working in double avoids an overflow of the product, and the result is rounded down: 30 of
    // 400 is 7.5 and gives 7.
    unsigned percent = total == 0 ? 0 : unsigned(double(done) / double(total) * 100.0);
    // A damaged size in the header must not show more than the whole.
    percent = std::min(percent, 100u);
    w->m_percent = percent;
    // Prints the percentages up to 5 and then the multiples of 5, and skips one equal to the last
    // printed: 7 is left out, 10 is shown once however many calls report it.
    if (verbose && percent != g_lastPrinted.load() && (percent % 5 == 0 || percent <= 5)) {
        std::cout << percent << "% ";
        if (percent == 100)
            std::cout << std::endl;
        std::cout.flush();
        g_lastPrinted = percent;
    }
    if (!message.empty()) {
        {
            QMutexLocker lock(&w->m_errorMutex);
            w->m_errorText = QString::fromUtf8(message.data(), int(message.size()));
        }
        // In batch mode jobComplete turns this flag into the exit status.
        w->m_jobFailed = true;
        std::cout << "Error while decoding: " << message << std::endl;
    }
}

void MonitorWindow::notifyJobComplete(DecoderRunnable*)
{
    // Called at the end of DecoderRunnable::run(), possibly on a worker, so the call is queued to
    // run on the window's thread. The method is found by its name as text: renaming jobComplete
    // without this string would compile and then fail at run time.
    if (MonitorWindow* w = g_window.load())
        QMetaObject::invokeMethod(w, "jobComplete", Qt::QueuedConnection);
}

void MonitorWindow::showTime()
{
    // Counts the ticks of the one-second timer and does not read a clock, so time during which the
    // event loop is blocked is missing.
    m_elapsed = m_elapsed.addSecs(1);
    m_ui->lcdNumber->display(m_elapsed.toString(QStringLiteral("mm:ss")));
}

void MonitorWindow::showProgress()
{
    {
        // Without a decoder message the label keeps what it shows, such as the warning about
        // identical separators.
        QMutexLocker lock(&m_errorMutex);
        if (!m_errorText.isEmpty())
            m_ui->errorLabel->setText(m_errorText);
    }
    m_ui->progressBar->setValue(int(m_percent.load()));
}

void MonitorWindow::jobComplete()
{
    // A cancelled decoding ends up here as well, since run() still returns and calls the
    // completion function.
    unlockControls();
    // A last refresh picks up an error that came after the last tick of the timer. The bar is
    // reset only afterwards, as this call sets its value.
    showProgress();
    m_secondTimer->stop();
    m_ui->progressBar->setValue(0);
    m_ui->progressBar->setFormat(QStringLiteral("Done."));
    m_progressTimer->stop();
    if (batch) {
        // The CSV holds one row per block: a variable recorded twice in a
        // block shows its last value only, which the count makes plain.
        const Decoder* d = decoder();
        // Only addVarValueInTable counts values; addValueToSamplingBuffer does not, so the figures
        // are printed only without resampling.
        if (d && !influx && d->m_resamplingPeriodMs == 0)
            std::cout << "Values: " << d->m_valuesRead << " read, " << d->m_valuesNotWritten
                      << " not written (a row holds the last value of each variable in its block)" << std::endl;
        std::cout << "Done." << std::endl;
        QCoreApplication::quit();
        // A script tells a failed decoding from a good one by the status.
        std::exit(m_jobFailed ? 2 : 0);
    }
}

void MonitorWindow::on_cancelButton_clicked()
{
    // The flag only asks the decoder to stop; the wait below blocks the window until the worker
    // has returned. The two cannot block each other, because the completion is merely queued. The
    // controls stay locked until that queued jobComplete runs.
    if (m_runnable)
        m_runnable->m_decoder->m_stop = true;
    QThreadPool::globalInstance()->waitForDone();
    m_secondTimer->stop();
    m_progressTimer->stop();
}

void MonitorWindow::aPropos()
{
    // The dialog can live on the stack because the default provider returns only once it is
    // closed.
    APropos dialog(this);
    DialogProvider::instance().execDialog(dialog);
}
