// The variable list of the window, its aliases and its row filters.

#include "MonitorWindow.h"

#include "Decoder.h"
#include "DialogProvider.h"
#include "MonitorWindowForm.h"
#include "ProcessSettings.h"
#include "VarItem.h"

#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSet>

#include <iostream>

#include <json/json.h>

namespace {

// The filter mark, looked up from the working directory; an empty icon when
// the file is not there.
QIcon filterIcon() { return QIcon(QStringLiteral("images/funnel-icon.png")); }

QString utf8(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }

} // namespace

void MonitorWindow::fillVarList()
{
    Decoder* d = decoder();
    if (!d)
        return;
    const std::vector<VarDesc> vars = d->getVariables();
    m_ui->varsView->clear();
    QSet<QString> filtered;
    for (const QStringList& f : m_filterList)
        filtered.insert(f.value(0));
    for (const VarDesc& v : vars) {
        const QString full = utf8(v.name);
        QString alias;
        bool aliased = false;
        for (const QStringList& a : m_aliasList)
            if (a.value(0) == full) {
                alias = a.value(1); // the last entry counts
                aliased = true;
            }
        const QString shown = aliased ? alias + QStringLiteral(" [") + full + QStringLiteral("]") : full;
        if (!m_filterText.isEmpty() && !full.contains(m_filterText, Qt::CaseInsensitive) &&
            !(aliased && alias.contains(m_filterText, Qt::CaseInsensitive)))
            continue;
        VarItem* item = new VarItem(shown, v.id, full);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        if (filtered.contains(full))
            item->setIcon(filterIcon());
        m_ui->varsView->addItem(item);
    }
    const QStringList selected = selectedVars();
    for (int row = 0; row < m_ui->varsView->count(); ++row) {
        auto* item = static_cast<VarItem*>(m_ui->varsView->item(row));
        // By the line's text, or by the variable's name, which stays when an
        // alias changes the text.
        if (ProcessSettings::allData || selected.contains(item->m_name) || selected.contains(item->m_fullName))
            item->setCheckState(Qt::Checked);
    }
}

bool MonitorWindow::selectionInRecording()
{
    Decoder* d = decoder();
    const QStringList wanted = selectedVars();
    if (!d || ProcessSettings::allData || wanted.isEmpty())
        return true;
    // An entry names a variable by its name or by the line the list shows
    // for it (its alias and name).
    QSet<QString> names;
    for (int row = 0; row < m_ui->varsView->count(); ++row) {
        const auto* item = static_cast<VarItem*>(m_ui->varsView->item(row));
        names.insert(item->m_name);
        names.insert(item->m_fullName);
    }
    for (const VarDesc& v : d->getVariables())
        names.insert(utf8(v.name));
    int found = 0;
    for (const QString& entry : wanted) {
        if (names.contains(entry))
            ++found;
        else
            std::cout << "Warning: selected variable \"" << entry.toStdString() << "\" is not in the recording"
                      << std::endl;
    }
    if (found == 0)
        std::cout << "None of the selected variables is in the recording: nothing decoded" << std::endl;
    return found > 0;
}

void MonitorWindow::on_selectAllButton_clicked()
{
    if (m_running)
        return;
    for (int row = 0; row < m_ui->varsView->count(); ++row)
        m_ui->varsView->item(row)->setCheckState(Qt::Checked);
}

void MonitorWindow::on_unselectAllButton_clicked()
{
    if (m_running)
        return;
    for (int row = 0; row < m_ui->varsView->count(); ++row)
        m_ui->varsView->item(row)->setCheckState(Qt::Unchecked);
}

void MonitorWindow::on_varFilter_textEdited(QString)
{
    // While a decoding runs the list belongs to its decoder.
    if (m_running)
        return;
    m_filterText = m_ui->varFilter->text();
    saveSelectedVars();
    fillVarList();
}

void MonitorWindow::on_varsView_customContextMenuRequested(QPoint pos) { ShowContextMenu(pos); }

void MonitorWindow::on_filtersView_customContextMenuRequested(QPoint pos) { ShowContextMenu2(pos); }

void MonitorWindow::ShowContextMenu(QPoint pos)
{
    if (m_running)
        return;
    QListWidgetItem* under = m_ui->varsView->itemAt(pos);
    if (!under)
        return;
    m_contextText = under->text();
    m_contextKey = static_cast<VarItem*>(under)->m_fullName;
    QMenu menu(tr("Context menu"), this);
    QAction* addAlias = menu.addAction(QStringLiteral("Add alias"));
    QAction* removeAlias = menu.addAction(QStringLiteral("Remove alias"));
    QMenu* filters = menu.addMenu(tr("Add filter"));
    QAction* minimum = filters->addAction(QStringLiteral("Minimum value"));
    QAction* maximum = filters->addAction(QStringLiteral("Maximum value"));
    QAction* removeFilter = menu.addAction(QStringLiteral("Remove filter"));
    QAction* chosen =
        DialogProvider::instance().execMenu(menu, mapToGlobal(pos + m_ui->varsView->pos() + QPoint(10, 20)));
    if (chosen == addAlias)
        on_addAlias();
    else if (chosen == removeAlias)
        on_removeAlias();
    else if (chosen == minimum)
        on_minimumVal();
    else if (chosen == maximum)
        on_maximumVal();
    else if (chosen == removeFilter)
        on_removeFilter();
}

void MonitorWindow::ShowContextMenu2(QPoint pos)
{
    if (m_running)
        return;
    QListWidgetItem* under = m_ui->filtersView->itemAt(pos);
    if (!under)
        return;
    // Lines and filter entries go in the same order: the line's key is its
    // entry's, whatever characters the name holds.
    const int row = m_ui->filtersView->row(under);
    const QString line = under->text();
    if (row < m_filterList.size())
        m_contextText = m_filterList[row].value(0);
    else
        m_contextText = line.left(line.contains(QLatin1Char('>')) ? line.indexOf(QStringLiteral(" >"))
                                                                   : line.indexOf(QStringLiteral(" <")));
    m_contextKey = m_contextText;
    QMenu menu(tr("Context menu"), this);
    QAction* remove = menu.addAction(QStringLiteral("Delete"));
    if (DialogProvider::instance().execMenu(menu, mapToGlobal(pos + m_ui->filtersView->pos() + QPoint(10, 20))) ==
        remove)
        on_removeFilter();
}

// Aliases are keyed by the variable's full name, which the decoder matches,
// whatever the line shows.
void MonitorWindow::on_addAlias()
{
    QString alias = m_contextText;
    if (!DialogProvider::instance().getText(this, QStringLiteral("Allias"), QStringLiteral("New name :"), alias) ||
        alias.isEmpty())
        return;
    bool found = false;
    for (QStringList& a : m_aliasList)
        if (a.value(0) == m_contextKey) {
            while (a.size() < 2)
                a.append(QString());
            a[1] = alias;
            found = true;
        }
    if (!found)
        m_aliasList.append(QStringList{m_contextKey, alias});
    for (int row = 0; row < m_ui->varsView->count(); ++row) {
        QListWidgetItem* item = m_ui->varsView->item(row);
        if (item->text() == m_contextText)
            item->setText(alias + QStringLiteral(" [") + m_contextKey + QStringLiteral("]"));
    }
}

void MonitorWindow::on_removeAlias()
{
    // Only the entries of that variable: another whose name merely holds
    // this one keeps its alias.
    int removed = 0;
    for (int i = m_aliasList.size() - 1; i >= 0; --i)
        if (m_aliasList[i].value(0) == m_contextKey || m_aliasList[i].value(0) == m_contextText) {
            m_aliasList.removeAt(i);
            ++removed;
        }
    if (removed == 0)
        return;
    for (int row = 0; row < m_ui->varsView->count(); ++row) {
        auto* item = static_cast<VarItem*>(m_ui->varsView->item(row));
        if (item->text() == m_contextText)
            item->setText(item->m_fullName);
    }
}

void MonitorWindow::on_minimumVal() { addFilter("minimum", tr("Delete all lines with values under :"), " > "); }

void MonitorWindow::on_maximumVal() { addFilter("maximum", tr("Delete all lines with values above :"), " < "); }

void MonitorWindow::addFilter(const char* kind, const QString& label, const char* shownAs)
{
    double value = 0;
    if (!DialogProvider::instance().getDouble(this, tr("QInputDialog::getDouble()"), label, value, -10000000,
                                              10000000, 6))
        return;
    const QString threshold = QString::number(value, 'g', 6);
    m_filterList.append(QStringList{m_contextKey, QString::fromLatin1(kind), threshold});
    m_ui->filtersView->addItem(m_contextKey + QString::fromLatin1(shownAs) + threshold);
    setFilterIcon(m_contextKey, true);
}

void MonitorWindow::on_removeFilter()
{
    // The lines and entries of that key only: a key that merely holds it
    // (Alpha.SpeedMax for Alpha.Speed) keeps its filter.
    for (int i = m_filterList.size() - 1; i >= 0; --i) {
        if (m_filterList[i].value(0) != m_contextKey)
            continue;
        m_filterList.removeAt(i);
        if (i < m_ui->filtersView->count())
            delete m_ui->filtersView->takeItem(i);
    }
    setFilterIcon(m_contextKey, false);
}

void MonitorWindow::setFilterIcon(const QString& fullName, bool on)
{
    for (int row = 0; row < m_ui->varsView->count(); ++row) {
        auto* item = static_cast<VarItem*>(m_ui->varsView->item(row));
        if (item->m_fullName == fullName)
            item->setIcon(on ? filterIcon() : QIcon());
    }
}
