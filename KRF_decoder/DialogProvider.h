#pragma once
// Every dialog and pop-up menu of the desktop decoder goes through one
// provider, so that tests replace it and no test waits for a user.

#include <QString>
#include <QStringList>

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QWidget;

class DialogProvider
{
public:
    virtual ~DialogProvider();

    virtual QStringList openFileNames(QWidget* parent, const QString& title, const QString& dir, const QString& filter);
    virtual QString openFileName(QWidget* parent, const QString& title, const QString& dir, const QString& filter);
    virtual QString saveFileName(QWidget* parent, const QString& title, const QString& dir, const QString& filter);
    virtual QString existingDirectory(QWidget* parent, const QString& title, const QString& dir);
    // True when accepted; `text` then holds the answer.
    virtual bool getText(QWidget* parent, const QString& title, const QString& label, QString& text);
    // True when accepted; `value` starts as the initial value.
    virtual bool getDouble(QWidget* parent, const QString& title, const QString& label, double& value, double min,
                           double max, int decimals);
    // The action chosen in the menu opened at `globalPos`, null when none.
    virtual QAction* execMenu(QMenu& menu, const QPoint& globalPos);
    // Runs a modal dialog; its result.
    virtual int execDialog(QDialog& dialog);

    static DialogProvider& instance();
    // Replaces the provider (owned by the caller; null restores the default).
    static void set(DialogProvider* provider);
};
