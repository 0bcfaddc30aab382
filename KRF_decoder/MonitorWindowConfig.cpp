// The window's settings: directories, formats, aliases, filters and the
// selected variables, held in one JSON object.

#include "MonitorWindow.h"

#include "MonitorWindowForm.h"
#include "VarItem.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QStandardPaths>

#include <json/json.h>

namespace {

QString utf8(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }

} // namespace

QStringList MonitorWindow::selectedVars() const
{
    QStringList entries;
    const Json::Value& list = m_config["selected_vars"];
    if (list.isArray())
        for (const Json::Value& s : list)
            if (s.isString())
                entries.append(utf8(s.asString()));
    return entries;
}

void MonitorWindow::chooseConfigFile(const std::string& confPath) { m_confPath = utf8(confPath); }

bool MonitorWindow::readConfigFile() { return false; }

void MonitorWindow::applyConfig()
{
    const std::string desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toUtf8().toStdString();
    m_config["inputDirName"] = desktop;
    m_config["outputDirName"] = desktop;
    m_ui->radioRSnoneHZ->setChecked(true);
    m_ui->msecsCheckBox->setChecked(false);
    m_ui->utcCheckBox->setChecked(true);
    m_ui->outputDirNameLabel->setText(QDir(utf8(m_config["outputDirName"].asString())).absolutePath());
}

bool MonitorWindow::writeConfig() { return true; }

bool MonitorWindow::saveSelectedVars()
{
    Json::Value kept(Json::arrayValue);
    QStringList entries = selectedVars();
    for (int row = 0; row < m_ui->varsView->count(); ++row) {
        auto* item = static_cast<VarItem*>(m_ui->varsView->item(row));
        if (item->checkState() == Qt::Checked) {
            if (!entries.contains(item->m_name) && !entries.contains(item->m_fullName))
                entries.append(item->m_fullName);
        } else {
            entries.removeAll(item->m_name);
            entries.removeAll(item->m_fullName);
        }
    }
    for (const QString& e : entries)
        kept.append(e.toUtf8().toStdString());
    m_config["selected_vars"] = entries.isEmpty() ? Json::Value() : kept;
    return true;
}

bool MonitorWindow::writeConfigFile() { return true; }
void MonitorWindow::readLastPath() {}
void MonitorWindow::saveLastPath() {}
void MonitorWindow::loadconf() {}
void MonitorWindow::saveconf() {}
