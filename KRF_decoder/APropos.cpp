/*
 * Builds a small dialog in its constructor: the release text, the highest recording format version
 * a full Decoder read accepts, and an Ok button in one column. The button is wired to the dialog's
 * own close slot, so no handler is needed.
 */
#include "APropos.h"

#include "Decoder.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

APropos::APropos(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("APropos"));
    setWindowTitle(QStringLiteral("Version"));
    // Layout, labels and button get the dialog as parent, which deletes them.
    QGridLayout* grid = new QGridLayout(this);
    QLabel* version = new QLabel(QStringLiteral("KRF_decoder version ") + QString::fromLatin1(RELEASE), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    QLabel* format = new QLabel(QStringLiteral("KRF format version ") + QString::number(Decoder::DECODER_FORMAT_VERSION), this);
    format->setObjectName(QStringLiteral("formatLabel"));
    QPushButton* ok = new QPushButton(QStringLiteral("Ok"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    grid->addWidget(version, 0, 0);
    grid->addWidget(format, 1, 0);
    grid->addWidget(ok, 2, 0);
    connect(ok, &QPushButton::clicked, this, &QDialog::close);
}

APropos::~APropos() = default;
