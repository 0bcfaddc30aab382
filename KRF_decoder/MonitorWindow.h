#pragma once
// The main window of the desktop decoder, which also drives batch and
// information modes: it loads a recording into a Decoder, shows its
// information, time range and variables, takes the output options and runs
// the decoding through a DecoderRunnable.
//
// Everything here runs on the window's thread. A decoding runs on a worker
// of the global thread pool and reaches the window only through two hand-over
// values (an atomic percentage, the error text under a mutex) and a queued
// call of jobComplete(); while it runs, every control that would touch its
// decoder is disabled.

#include <QList>
#include <QMainWindow>
#include <QMutex>
#include <QStringList>
#include <QTime>

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class Decoder;
class DecoderRunnable;
class QListWidgetItem;
class QRadioButton;
class QTimer;
class Ui_MonitorWindow;

class MonitorWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Each const char* is null when its option was absent.
    MonitorWindow(const std::string& krfPath, const std::string& csvName, const std::string& confPath, bool allData,
                  bool batch, bool verbose, bool info, const char* influxUrl, const char* influxDatabase,
                  const char* influxMeasurement, const char* influxGateway, QWidget* parent = nullptr);
    ~MonitorWindow() override;

    // The decoder of the loaded recording, null when none.
    Decoder* decoder() const;
    const QList<QStringList>& aliasList() const { return m_aliasList; }
    const QList<QStringList>& filterList() const { return m_filterList; }
    const Json::Value& config() const { return m_config; }

    // Progress and error report of the decoder (its DecoderCallback), on the
    // thread that runs it.
    static void onDecoderProgress(std::string& krfPath, std::string& csvPath, unsigned done, unsigned total,
                                  const std::string& message);
    // Completion of a runnable: a queued jobComplete() on the window.
    static void notifyJobComplete(DecoderRunnable* runnable);

public slots:
    void loadconf();
    void saveconf();
    void inputFileChoose();
    void outputDirChoose();
    void aPropos();
    void jobComplete();
    void utcChanged(bool utc);
    void ShowContextMenu(QPoint pos);
    void ShowContextMenu2(QPoint pos);
    void wsConnection(bool connected);
    void showTime();
    void showProgress();
    void on_varsView_customContextMenuRequested(QPoint pos);

private slots:
    void on_decodeButton_clicked();
    void on_cancelButton_clicked();
    void on_selectAllButton_clicked();
    void on_unselectAllButton_clicked();
    void on_startDateTimeChanged(QDateTime t);
    void on_endDateTimeChanged(QDateTime t);
    void on_addAlias();
    void on_removeAlias();
    void on_removeFilter();
    void on_maximumVal();
    void on_minimumVal();
    void on_varFilter_textEdited(QString text);
    void on_filtersView_customContextMenuRequested(QPoint pos);

private:
    void loadInputFile(const QString& path);
    void showFileTimes();
    void enableResamplingChoices(float maxFreq);
    void lockControls();
    void unlockControls();
    void setControlsLocked(bool locked);
    // The texts of "selected_vars" (entries of another type left out).
    QStringList selectedVars() const;
    // Batch mode: names each "selected_vars" entry that no variable of the
    // recording answers to; false when entries are given and none is there
    // (the CSV would hold only dates).
    bool selectionInRecording();
    void fillVarList();
    void printInfoDocument();
    void printParameters(const QString& path, const QString& suffix);
    void addFilter(const char* kind, const QString& label, const char* shownAs);
    void setFilterIcon(const QString& fullName, bool on);
    QString frequencySuffix() const;

    // ---- Settings file ----
    void chooseConfigFile(const std::string& confPath);
    bool readConfigFile();
    void applyConfig();
    bool writeConfig();
    bool saveSelectedVars();
    // "selected_vars" updated from the list: checked variables added,
    // unchecked ones removed, those the filter hides kept.
    void mergeSelectedVars();
    bool writeConfigFile();
    void readLastPath();
    void saveLastPath();

    Ui_MonitorWindow* m_ui;
    QStringList m_inputFiles;
    QString m_csvName;
    std::string m_influxUrl, m_influxDatabase, m_influxMeasurement, m_influxGateway;
    unsigned m_influxBatchSize = 500;
    Json::Value m_config;
    QString m_confPath;
    bool m_defaultConf = false; // m_confPath is the default file, removed at the end
    std::string m_lastPath;

    DecoderRunnable* m_runnable = nullptr;
    uint64_t m_fileStartMs = 0, m_fileEndMs = 0;
    bool m_timesShown = false;
    bool m_updatingTimes = false;
    std::map<unsigned, QRadioButton*> m_frequencyButtons;

    QList<QStringList> m_aliasList;
    QList<QStringList> m_filterList;
    QString m_filterText;
    QString m_contextText;
    QString m_contextKey; // the full name of the variable (or filter line) picked

    QTimer* m_secondTimer = nullptr;
    QTimer* m_progressTimer = nullptr;
    QTime m_elapsed;
    std::atomic<unsigned> m_percent{0};
    QMutex m_errorMutex;
    QString m_errorText;
    std::atomic<bool> m_jobFailed{false}; // an error was reported since the decoding started
    bool m_running = false;
};
