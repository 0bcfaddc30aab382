/*
 * Lets window tests run without a screen or a user. window() creates the application on first use
 * and then the MonitorWindow, whose widgets the other helpers find by object name. ScriptedDialogs
 * stands in for DialogProvider and answers from members that the test fills beforehand, noting
 * what was asked.
 */
#pragma once
// Helpers of the window tests: an offscreen application, scripted dialogs
// and menus, and the window's widgets by object name.

#include "DecoderTestSupport.h"
#include "DialogProvider.h"
#include "MonitorWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <deque>
#include <functional>
#include <memory>

namespace wintest {

// One application per test process, on the offscreen platform.
inline void ensureApplication()
{
    static QApplication* app = nullptr;
    if (app)
        return;
    // Must be set before the QApplication is built, as the platform is chosen there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so they are static and last as long as it
    // does.
    static int argc = 1;
    static char name[] = "test_monitor_window";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
}

// Answers every dialog and menu from scripts the test fills in.
class ScriptedDialogs : public DialogProvider
{
public:
    QStringList openFiles;
    QString openFile, saveFile, directory;
    // One entry is used up per dialog: whether it was accepted, then the text. The file answers
    // above are not used up and serve again.
    std::deque<std::pair<bool, QString>> texts;
    std::deque<std::pair<bool, double>> numbers;
    std::deque<QString> menuChoices; // "Add filter/Minimum value"
    std::function<void(QDialog&)> onDialog;
    int menusOpened = 0;
    QStringList labels; // of the text and number dialogs, in order

    QStringList openFileNames(QWidget*, const QString&, const QString&, const QString&) override { return openFiles; }
    QString openFileName(QWidget*, const QString&, const QString&, const QString&) override { return openFile; }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override { return saveFile; }
    QString existingDirectory(QWidget*, const QString&, const QString&) override { return directory; }
    bool getText(QWidget*, const QString& title, const QString& label, QString& text) override
    {
        // Noted before the answer is taken, with the text the dialog proposes, so unanswered
        // dialogs are recorded too.
        labels.append(title + "|" + label + "|" + text);
        // An empty script acts as a cancelled dialog and leaves the text as it was.
        if (texts.empty())
            return false;
        auto answer = texts.front();
        texts.pop_front();
        text = answer.second;
        return answer.first;
    }
    bool getDouble(QWidget*, const QString& title, const QString& label, double& value, double min, double max,
                   int decimals) override
    {
        // Records the limits and decimals so tests can check them, for example
        // "Title|Label|0|100|1"; the proposed value is not included.
        labels.append(title + "|" + label + "|" + QString::number(min, 'g', 10) + "|" + QString::number(max, 'g', 10) +
                      "|" + QString::number(decimals));
        if (numbers.empty())
            return false;
        auto answer = numbers.front();
        numbers.pop_front();
        value = answer.second;
        return answer.first;
    }
    QAction* execMenu(QMenu& menu, const QPoint&) override
    {
        ++menusOpened;
        if (menuChoices.empty())
            return nullptr;
        // Walks down one menu per part: "Add filter/Minimum value" enters the submenu, then
        // returns its action. Parts before the last must name submenus. The action is returned
        // without being triggered, as QMenu::exec() leaves to its caller the choice of what to do
        // with the result.
        QStringList path = menuChoices.front().split('/');
        menuChoices.pop_front();
        QMenu* at = &menu;
        for (int i = 0; i < path.size(); ++i) {
            QAction* found = nullptr;
            for (QAction* a : at->actions())
                if (a->text() == path[i] || (a->menu() && a->menu()->title() == path[i]))
                    found = a;
            if (!found)
                return nullptr;
            if (i + 1 == path.size())
                return found;
            at = found->menu();
        }
        return nullptr;
    }
    int execDialog(QDialog& dialog) override
    {
        // The dialog is never shown. The script works on it directly, and the result is what its
        // accept() or reject() left, or 0, rejected, when neither was called.
        if (onDialog)
            onDialog(dialog);
        return dialog.result();
    }
};

template <typename W>
W* child(QWidget* w, const char* name)
{
    // A missing widget fails the test with its name, but null is still returned.
    W* c = w->findChild<W*>(QString::fromLatin1(name));
    EXPECT_TRUE(c) << name;
    return c;
}

inline QListWidget* vars(QWidget* w) { return child<QListWidget>(w, "varsView"); }

// Matches the full text and returns the first such row; with none, the test fails and null comes
// back.
inline QListWidgetItem* item(QWidget* w, const QString& text)
{
    for (int row = 0; row < vars(w)->count(); ++row)
        if (vars(w)->item(row)->text() == text)
            return vars(w)->item(row);
    ADD_FAILURE() << "no item " << text.toStdString();
    return nullptr;
}

// Rows come in list order, hidden ones included, so this does not tell what a filter shows.
inline QStringList itemTexts(QWidget* w)
{
    QStringList texts;
    for (int row = 0; row < vars(w)->count(); ++row)
        texts.append(vars(w)->item(row)->text());
    return texts;
}

inline QStringList lines(QListWidget* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts.append(list->item(row)->text());
    return texts;
}

// A point over the line of `text` in the variable list.
inline QPoint over(QWidget* w, const QString& text)
{
    // The point is in viewport coordinates; a missing item gives (-1, -1), outside the list.
    QListWidgetItem* i = item(w, text);
    return i ? vars(w)->visualItemRect(i).center() : QPoint(-1, -1);
}

// Runs the event loop until the bar reads "Done." and returns false on timeout. A bar that still
// reads so from an earlier run ends the wait at once.
inline bool waitDone(QWidget* w, int ms = 60000)
{
    QProgressBar* bar = child<QProgressBar>(w, "progressBar");
    return QTest::qWaitFor([&] { return bar->format() == QStringLiteral("Done."); }, ms);
}

inline std::unique_ptr<MonitorWindow> window(const std::string& krf, bool verbose = false, const std::string& csv = "",
                                             bool allData = false)
{
    // A widget cannot be built before the application exists.
    ensureApplication();
    return std::unique_ptr<MonitorWindow>(new MonitorWindow(krf, csv, "", allData, false, verbose, false, nullptr,
                                                            nullptr, nullptr, nullptr));
}

} // namespace wintest
