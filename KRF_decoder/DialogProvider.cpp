/*
 * Passes each request for a dialog or menu on to Qt, whose calls block until the user answers.
 * Callers get the current provider from instance(), and set() puts another one in its place, whose
 * overrides then answer instead. A cancelled file or directory dialog gives an empty result, which
 * callers have to test for.
 */
#include "DialogProvider.h"

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>

namespace {
DialogProvider g_default;
// Not null at any time, since set() turns null into the default; instance() can therefore
// dereference it without a test.
DialogProvider* g_provider = &g_default;
} // namespace

DialogProvider::~DialogProvider() = default;

QStringList DialogProvider::openFileNames(QWidget* parent, const QString& title, const QString& dir,
                                          const QString& filter)
{
    return QFileDialog::getOpenFileNames(parent, title, dir, filter);
}

QString DialogProvider::openFileName(QWidget* parent, const QString& title, const QString& dir, const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QString DialogProvider::saveFileName(QWidget* parent, const QString& title, const QString& dir, const QString& filter)
{
    return QFileDialog::getSaveFileName(parent, title, dir, filter);
}

QString DialogProvider::existingDirectory(QWidget* parent, const QString& title, const QString& dir)
{
    return QFileDialog::getExistingDirectory(parent, title, dir, QFileDialog::ShowDirsOnly);
}

bool DialogProvider::getText(QWidget* parent, const QString& title, const QString& label, QString& text)
{
    bool ok = false;
    QString answer = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
    // On cancel the caller's text stays as it was, which is why the answer first goes to a local
    // variable.
    if (ok)
        text = answer;
    return ok;
}

bool DialogProvider::getDouble(QWidget* parent, const QString& title, const QString& label, double& value, double min,
                               double max, int decimals)
{
    bool ok = false;
    double answer = QInputDialog::getDouble(parent, title, label, value, min, max, decimals, &ok);
    if (ok)
        value = answer;
    return ok;
}

QAction* DialogProvider::execMenu(QMenu& menu, const QPoint& globalPos) { return menu.exec(globalPos); }

int DialogProvider::execDialog(QDialog& dialog) { return dialog.exec(); }

DialogProvider& DialogProvider::instance() { return *g_provider; }

void DialogProvider::set(DialogProvider* provider) { g_provider = provider ? provider : &g_default; }
