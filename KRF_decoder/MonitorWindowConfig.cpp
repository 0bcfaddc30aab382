// The window's settings file ("decoderConf.json" in the temporary directory,
// or the --conf file), Load Config and Save Config, and the last directory
// of those dialogs ("last_path.txt").
//
// Files are replaced whole through a temporary file and a rename, never
// rewritten in place: a crash or a full disk leaves the old file or the new
// one. A file the program creates is readable by its owner only, since it
// may hold an InfluxDB URL with a password.

#include "MonitorWindow.h"

#include "Decoder.h"
#include "DialogProvider.h"
#include "MonitorWindowForm.h"
#include "ProcessSettings.h"
#include "VarItem.h"
#include "utils/JsonInput.h"
#include "utils/Utils.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTextStream>

#include <json/json.h>

#include <fstream>
#include <unistd.h>
#include <iostream>

namespace {

constexpr unsigned OWNER_ONLY = 0600;
// Equals the header's initial value of m_influxBatchSize. applyConfig() returns to it when a
// loaded file gives no unsigned "InfluxBatchSize".
constexpr unsigned DEFAULT_BATCH_SIZE = 500;

// The inverse of the toUtf8().toStdString() used for paths and JSON texts in the other direction.
// The length is passed, so the text does not end at an embedded NUL.
QString utf8(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }

std::string tempDir() { return QStandardPaths::writableLocation(QStandardPaths::TempLocation).toUtf8().toStdString(); }

std::string defaultConfPath() { return tempDir() + "/decoderConf.json"; }

std::string lastPathFile() { return tempDir() + "/last_path.txt"; }

// Members of another JSON type than expected are taken as absent.
const Json::Value* member(const Json::Value& object, const char* key, bool (Json::Value::*is)() const)
{
    // The object test comes first because JsonCpp rejects a member lookup on a value such as a
    // number or an array. A null config gives nullptr here too.
    if (!object.isObject() || !object.isMember(key))
        return nullptr;
    // The returned pointer refers into the caller's object, so it must not be used after that
    // object is assigned or the member replaced.
    const Json::Value& v = object[key];
    return (v.*is)() ? &v : nullptr;
}

// Entry i of an array member as text; absent (false) when the member, the
// entry or its type is missing.
bool textAt(const Json::Value& object, const char* key, Json::ArrayIndex i, QString& out)
{
    const Json::Value* array = member(object, key, &Json::Value::isArray);
    // The index is checked because two arrays read in parallel may differ in length. On false, out
    // keeps its former value.
    if (!array || i >= array->size() || !(*array)[i].isString())
        return false;
    out = utf8((*array)[i].asString());
    return true;
}

// 0 for an absent or mistyped member, so a loop bounded by it does not run.
Json::ArrayIndex arraySize(const Json::Value& object, const char* key)
{
    const Json::Value* array = member(object, key, &Json::Value::isArray);
    return array ? array->size() : 0;
}

// An array of the texts; null when there are none.
Json::Value textArray(const QStringList& texts)
{
    // The null is still stored by the callers, and so overwrites an older array: once the last
    // filter is removed, its former entry does not linger in the file. Read back, it counts as no
    // entries.
    if (texts.isEmpty())
        return Json::Value();
    Json::Value a(Json::arrayValue);
    for (const QString& t : texts)
        a.append(t.toUtf8().toStdString());
    return a;
}

// The match is exact and case-sensitive. A text the box does not offer leaves the current choice
// alone.
void setComboText(QComboBox* box, const Json::Value& config, const char* key)
{
    if (const Json::Value* v = member(config, key, &Json::Value::isString)) {
        int index = box->findText(utf8(v->asString()));
        if (index >= 0)
            box->setCurrentIndex(index);
    }
}

} // namespace

// Rebuilt from m_config at each call. An absent or null member gives an empty list.
QStringList MonitorWindow::selectedVars() const
{
    QStringList entries;
    const Json::Value* list = member(m_config, "selected_vars", &Json::Value::isArray);
    if (list)
        for (const Json::Value& s : *list)
            if (s.isString())
                entries.append(utf8(s.asString()));
    return entries;
}

void MonitorWindow::chooseConfigFile(const std::string& confPath)
{
    // A file named by the user is neither created nor emptied here; readConfigFile() handles its
    // absence.
    if (!confPath.empty()) {
        m_confPath = utf8(confPath);
        m_defaultConf = false;
        return;
    }
    // The default file starts empty, so each run starts from the defaults,
    // and is made anew, owner only, whatever stood at its name.
    m_confPath = utf8(defaultConfPath());
    m_defaultConf = true;
    // Removing the name first means a symbolic link left there is dropped, not followed. Failure
    // because nothing existed is harmless. The empty file made next is what readConfigFile()
    // recognises as "no settings yet".
    unlink(defaultConfPath().c_str());
    Utils::replaceFile(defaultConfPath(), "", "", "", nullptr, OWNER_ONLY);
}

// True only when m_config was replaced by the file's object. On every false return m_config is as
// it was before the call.
bool MonitorWindow::readConfigFile()
{
    const std::string path = m_confPath.toUtf8().toStdString();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (ProcessSettings::verbose)
            std::cout << "No configuration file" << std::endl;
        return false;
    }
    // The default file starts empty: a run without --conf has no settings
    // yet, which is no error to report.
    if (m_defaultConf && path == defaultConfPath() && in.peek() == std::ifstream::traits_type::eof()) {
        if (ProcessSettings::verbose)
            std::cout << "No configuration file" << std::endl;
        return false;
    }
    if (ProcessSettings::verbose)
        std::cout << "Parsing JSON configuration file..." << path << std::endl;
    Json::Value parsed;
    std::string errors;
    if (!JsonInput::parse(in, parsed, errors)) {
        std::cout << "Error while parsing the configuration: " << errors << std::endl;
        return false;
    }
    // Valid JSON with another top level, such as [] or 3, is refused, since the rest of the class
    // stores members by name.
    if (!parsed.isObject())
        return false;
    // The new object replaces the old one entirely; just these two directories, set beforehand by
    // applyConfig(), carry over when the file does not name them.
    for (const char* kept : {"inputDirName", "outputDirName"})
        if (!parsed.isMember(kept) && m_config.isMember(kept))
            parsed[kept] = m_config[kept];
    m_config = parsed;
    return true;
}

// Sets defaults, then lays the file at m_confPath over them. If no file can be read, the
// directories, resampling, milliseconds and UTC go to their defaults, while the combo boxes,
// aliases and filters stay as they are.
void MonitorWindow::applyConfig()
{
    const std::string desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toUtf8().toStdString();
    if (!m_config.isObject())
        m_config = Json::Value(Json::objectValue);
    m_config["inputDirName"] = desktop;
    m_config["outputDirName"] = desktop;
    // Done before reading, so a file whose "resampling" is absent or matches no button's text
    // leaves this choice.
    m_ui->radioRSnoneHZ->setChecked(true);

    if (readConfigFile()) {
        if (ProcessSettings::influx) {
            // The three texts keep their present values when the file lacks them, but the batch
            // size does not: -1 or "200" is not an unsigned number and gives 500. The key
            // "InfluxMesurement" must keep this spelling to match existing files.
            if (const Json::Value* v = member(m_config, "InfluxUrl", &Json::Value::isString))
                m_influxUrl = v->asString();
            if (const Json::Value* v = member(m_config, "InfluxDatabase", &Json::Value::isString))
                m_influxDatabase = v->asString();
            if (const Json::Value* v = member(m_config, "InfluxMesurement", &Json::Value::isString))
                m_influxMeasurement = v->asString();
            const Json::Value* size = member(m_config, "InfluxBatchSize", &Json::Value::isUInt);
            m_influxBatchSize = size ? size->asUInt() : DEFAULT_BATCH_SIZE;
        }
        setComboText(m_ui->floatFormatBox, m_config, "floatFormat");
        setComboText(m_ui->columnSeparatorBox, m_config, "columnSeparator");
        setComboText(m_ui->decimalSeparatorBox, m_config, "decimalSeparator");
        const Json::Value* ms = member(m_config, "milliseconds", &Json::Value::isBool);
        const Json::Value* utc = member(m_config, "utc", &Json::Value::isBool);
        const bool milliseconds = ms ? ms->asBool() : false;
        const bool inUtc = utc ? utc->asBool() : true;
        if (const Json::Value* v = member(m_config, "units", &Json::Value::isBool))
            m_ui->unitLineCheckBox->setChecked(v->asBool());
        if (const Json::Value* v = member(m_config, "cell_filling", &Json::Value::isBool))
            (v->asBool() ? m_ui->fillCells : m_ui->leaveBlankCells)->setChecked(true);

        // Cleared first so that loading a second file replaces the aliases and filters of the
        // first instead of adding to them.
        m_filterList.clear();
        m_aliasList.clear();
        m_ui->filtersView->clear();
        // "var" and "aliasVal" are paired by index, and a pair lacking either text is skipped:
        // with var ["A","B"] and aliasVal ["x"], only A gets an alias.
        for (Json::ArrayIndex i = 0; i < arraySize(m_config, "aliasVal"); ++i) {
            QString key, alias;
            if (textAt(m_config, "var", i, key) && textAt(m_config, "aliasVal", i, alias))
                m_aliasList.append(QStringList{key, alias});
        }
        // Every maximum, then every minimum.
        const struct {
            const char* keys;
            const char* values;
            const char* kind;
        } kinds[] = {{"maxVar", "maxVal", "maximum"}, {"minVar", "minVal", "minimum"}};
        // The file holds the two kinds in separate arrays, so an interleaved order is not kept: a
        // minimum on A followed by a maximum on B comes back as B, then A.
        for (const auto& k : kinds)
            for (Json::ArrayIndex i = 0; i < arraySize(m_config, k.keys); ++i) {
                QString key, threshold;
                if (textAt(m_config, k.keys, i, key) && textAt(m_config, k.values, i, threshold))
                    m_filterList.append(QStringList{key, QString::fromLatin1(k.kind), threshold});
            }
        // One row per entry, in the order of m_filterList. A maximum of 120 on "A" shows as "A <
        // 120", a minimum as "A > 120".
        for (const QStringList& f : m_filterList)
            m_ui->filtersView->addItem(f.value(0) +
                                       (f.value(1) == QStringLiteral("maximum") ? QStringLiteral(" < ") : QStringLiteral(" > ")) +
                                       f.value(2));
        if (const Json::Value* v = member(m_config, "resampling", &Json::Value::isString)) {
            for (QAbstractButton* b : m_ui->sampleButtonGroup->buttons())
                if (b->text() == utf8(v->asString()))
                    b->setChecked(true);
        }
        m_ui->msecsCheckBox->setChecked(milliseconds);
        m_ui->utcCheckBox->setChecked(inUtc);
    } else {
        m_ui->msecsCheckBox->setChecked(false);
        m_ui->utcCheckBox->setChecked(true);
    }
    // Looked up only now because readConfigFile() may have replaced m_config. A relative directory
    // is shown resolved against the working directory.
    const Json::Value* out = member(m_config, "outputDirName", &Json::Value::isString);
    m_ui->outputDirNameLabel->setText(QDir(utf8(out ? out->asString() : desktop)).absolutePath());
}

void MonitorWindow::mergeSelectedVars()
{
    // Variables hidden by the filter keep their entries.
    QStringList entries = selectedVars();
    for (int row = 0; row < m_ui->varsView->count(); ++row) {
        // The cast is unchecked: varsView must hold nothing but VarItem objects.
        auto* item = static_cast<VarItem*>(m_ui->varsView->item(row));
        if (item->checkState() == Qt::Checked) {
            // An entry may be either the short or the full name. Both are tested, so a variable
            // already listed by its short name is not added again under the full one.
            if (!entries.contains(item->m_name) && !entries.contains(item->m_fullName))
                entries.append(item->m_fullName);
        } else {
            // Both spellings go, with any duplicates; leaving one would keep the variable
            // selected.
            entries.removeAll(item->m_name);
            entries.removeAll(item->m_fullName);
        }
    }
    m_config["selected_vars"] = textArray(entries);
}

// Copies the controls into m_config, then writes it whole. Members with no control here, such as
// the Influx settings and the directories, are written as they stand in memory.
bool MonitorWindow::writeConfig()
{
    m_config["floatFormat"] = m_ui->floatFormatBox->currentText().toStdString();
    m_config["columnSeparator"] = m_ui->columnSeparatorBox->currentText().toStdString();
    m_config["decimalSeparator"] = m_ui->decimalSeparatorBox->currentText().toStdString();
    m_config["milliseconds"] = m_ui->msecsCheckBox->isChecked();
    m_config["utc"] = m_ui->utcCheckBox->isChecked();
    m_config["units"] = m_ui->unitLineCheckBox->isChecked();
    m_config["cell_filling"] = m_ui->fillCells->isChecked();
    // With no button checked, the earlier "resampling" value stays.
    if (QAbstractButton* b = m_ui->sampleButtonGroup->checkedButton())
        m_config["resampling"] = b->text().toStdString();
    // Each name and its value are appended together, which keeps the indexes aligned for the
    // pairing in applyConfig().
    QStringList maxVar, maxVal, minVar, minVal, var, aliasVal;
    for (const QStringList& f : m_filterList) {
        if (f.value(1) == QStringLiteral("maximum")) {
            maxVar.append(f.value(0));
            maxVal.append(f.value(2));
        } else if (f.value(1) == QStringLiteral("minimum")) {
            minVar.append(f.value(0));
            minVal.append(f.value(2));
        }
    }
    for (const QStringList& a : m_aliasList) {
        var.append(a.value(0));
        aliasVal.append(a.value(1));
    }
    m_config["maxVar"] = textArray(maxVar);
    m_config["maxVal"] = textArray(maxVal);
    m_config["minVar"] = textArray(minVar);
    m_config["minVal"] = textArray(minVal);
    m_config["var"] = textArray(var);
    m_config["aliasVal"] = textArray(aliasVal);
    mergeSelectedVars();
    return writeConfigFile();
}

// Unlike writeConfig(), stores the selection without taking over the state of the other controls.
bool MonitorWindow::saveSelectedVars()
{
    mergeSelectedVars();
    return writeConfigFile();
}

bool MonitorWindow::writeConfigFile()
{
    Json::StreamWriterBuilder builder; // tabs, members in key order
    const std::string path = m_confPath.toUtf8().toStdString();
    // An empty result means success. After a failure m_config still holds the new settings in
    // memory.
    const std::string error =
        Utils::replaceFile(path, Json::writeString(builder, m_config), "open", "write", nullptr, OWNER_ONLY);
    if (!error.empty()) {
        std::cout << "Unable to open " << path << std::endl;
        return false;
    }
    return true;
}

void MonitorWindow::readLastPath()
{
    std::ifstream in(lastPathFile());
    if (!in) {
        std::cout << "ERREUR: Impossible d'ouvrir le fichier en lecture." << std::endl;
        return;
    }
    // Takes the first line without its newline, which saveLastPath() appends. When the file cannot
    // be opened, m_lastPath keeps its earlier value.
    std::getline(in, m_lastPath);
}

void MonitorWindow::saveLastPath()
{
    // Starts from the file's own path, so going up drops the file name: /home/u/a.json gives
    // /home/u. The caller must therefore still have m_confPath set to the chosen file.
    QDir dir(m_confPath);
    dir.cdUp(); // the path stays when the directory above does not exist
    const std::string path = dir.path().toUtf8().toStdString();
    // Paths as short as "/" or "." are not recorded; the previously saved directory remains.
    if (path.size() <= 2)
        return;
    if (!Utils::replaceFile(lastPathFile(), path + "\n", "open", "write", nullptr, OWNER_ONLY).empty())
        std::cout << "ERREUR: Impossible d'ouvrir le fichier de sauvegarde de path." << std::endl;
}

void MonitorWindow::loadconf()
{
    // applyConfig() changes settings and controls, which must not happen during a decoding.
    if (m_running)
        return;
    readLastPath();
    const QString file = DialogProvider::instance().openFileName(this, tr("Load decoder configuration"),
                                                                 utf8(m_lastPath),
                                                                 tr("Config decoder (*.json);;All Files (*)"));
    if (file.isEmpty())
        return;
    // m_confPath is lent to the chosen file because applyConfig() and saveLastPath() both work
    // from it. It is restored last, so later writes go to the session's own settings file and not
    // to the one just loaded.
    const QString inUse = m_confPath;
    m_confPath = file;
    applyConfig();
    if (decoder())
        fillVarList();
    saveLastPath();
    m_confPath = inUse;
}

void MonitorWindow::saveconf()
{
    readLastPath();
    QString file = DialogProvider::instance().saveFileName(this, tr("Save decoder configuration"), utf8(m_lastPath),
                                                           tr("All Files (*)"));
    if (file.isEmpty())
        return;
    // The test is case-sensitive: "a" becomes "a.json", and "a.JSON" becomes "a.JSON.json".
    if (!file.endsWith(QStringLiteral(".json")))
        file += QStringLiteral(".json");
    // The same temporary swap as in loadconf(): the export goes to the chosen file, and the
    // session's settings file stays the current one.
    const QString inUse = m_confPath;
    m_confPath = file;
    writeConfig();
    saveLastPath();
    m_confPath = inUse;
}
