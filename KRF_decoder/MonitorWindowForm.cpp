#include "MonitorWindowForm.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLCDNumber>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

namespace {

template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A new widget of the central grid, named, in its cell.
template <typename W>
W* placed(QGridLayout* grid, const char* name, int row, int column, int rowSpan = 1, int columnSpan = 1)
{
    W* widget = named(new W(grid->parentWidget()), name);
    grid->addWidget(widget, row, column, rowSpan, columnSpan);
    return widget;
}

} // namespace

void Ui_MonitorWindow::setupUi(QMainWindow* MonitorWindow)
{
    if (MonitorWindow->objectName().isEmpty())
        MonitorWindow->setObjectName(QString::fromLatin1("MonitorWindow"));
    MonitorWindow->resize(1161, 928);
    MonitorWindow->setWindowIcon(QIcon(QString::fromLatin1(":/resources/images/decoder.ico")));

    actionSauvegarder = named(new QAction(MonitorWindow), "actionSauvegarder");
    actionCharger = named(new QAction(MonitorWindow), "actionCharger");
    actionA_Propos = named(new QAction(MonitorWindow), "actionA_Propos");

    centralWidget = named(new QWidget(MonitorWindow), "centralWidget");
    centralWidget->setMinimumSize(839, 750);
    QGridLayout* grid = named(new QGridLayout(centralWidget), "gridLayout");

    label_9 = placed<QLabel>(grid, "label_9", 0, 0, 2, 1);
    label_9->setMaximumSize(130, 100);
    label_9->setPixmap(QPixmap(QString::fromLatin1(":/resources/images/LogoKalvoSmall.png")));
    label_9->setScaledContents(true);

    chooseInputFile = placed<QPushButton>(grid, "chooseInputFile", 0, 1);
    inputFileNameLabel = placed<QLabel>(grid, "inputFileNameLabel", 0, 2, 1, 4);
    inputFileNameLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chooseDestDir = placed<QPushButton>(grid, "chooseDestDir", 1, 1);
    outputDirNameLabel = placed<QLabel>(grid, "outputDirNameLabel", 1, 2, 1, 4);

    utcCheckBox = placed<QCheckBox>(grid, "utcCheckBox", 2, 1);
    msecsCheckBox = placed<QCheckBox>(grid, "msecsCheckBox", 2, 2);
    unitLineCheckBox = placed<QCheckBox>(grid, "unitLineCheckBox", 2, 3);

    label_1 = placed<QLabel>(grid, "label_1", 3, 0);
    floatFormatBox = placed<QComboBox>(grid, "floatFormatBox", 3, 1);
    for (int i = 0; i < 5; ++i)
        floatFormatBox->addItem(QString());
    label_3 = placed<QLabel>(grid, "label_3", 3, 2);
    decimalSeparatorBox = placed<QComboBox>(grid, "decimalSeparatorBox", 3, 3);
    for (int i = 0; i < 2; ++i)
        decimalSeparatorBox->addItem(QString());
    label_2 = placed<QLabel>(grid, "label_2", 3, 4);
    columnSeparatorBox = placed<QComboBox>(grid, "columnSeparatorBox", 3, 5);
    for (int i = 0; i < 3; ++i)
        columnSeparatorBox->addItem(QString());

    label_7 = placed<QLabel>(grid, "label_7", 4, 0);
    displayStartTime = placed<QLabel>(grid, "displayStartTime", 4, 1);
    label_8 = placed<QLabel>(grid, "label_8", 4, 2);
    displayEndTime = placed<QLabel>(grid, "displayEndTime", 4, 3);

    label_4 = placed<QLabel>(grid, "label_4", 5, 0);
    startDateTimeEdit = placed<QDateTimeEdit>(grid, "startDateTimeEdit", 5, 1);
    startDateTimeEdit->setDisplayFormat(QString::fromLatin1("dd/MM/yyyy HH:mm:ss"));
    startDateTimeEdit->setEnabled(false);
    label_5 = placed<QLabel>(grid, "label_5", 5, 2);
    endDateTimeEdit = placed<QDateTimeEdit>(grid, "endDateTimeEdit", 5, 3);
    endDateTimeEdit->setDisplayFormat(QString::fromLatin1("dd/MM/yyyy HH:mm:ss"));
    endDateTimeEdit->setEnabled(false);

    samplingBox = named(new QGroupBox(centralWidget), "samplingBox");
    samplingBox->setEnabled(false);
    QGridLayout* samplingGrid = new QGridLayout(samplingBox);
    sampleButtonGroup = new QButtonGroup(MonitorWindow);
    sampleButtonGroup->setObjectName(QString::fromLatin1("sampleButtonGroup"));
    sampleButtonGroup->setExclusive(true);
    QRadioButton** radios[] = {&radioRSnoneHZ, &radioRS500HZ, &radioRS250HZ, &radioRS200HZ, &radioRS100HZ, &radioRS50HZ,
                               &radioRS25HZ,   &radioRS20HZ,  &radioRS10HZ,  &radioRS5HZ,   &radioRS2HZ,   &radioRS1HZ};
    const char* radioNames[] = {"radioRSnoneHZ", "radioRS500HZ", "radioRS250HZ", "radioRS200HZ",
                                "radioRS100HZ",  "radioRS50HZ",  "radioRS25HZ",  "radioRS20HZ",
                                "radioRS10HZ",   "radioRS5HZ",   "radioRS2HZ",   "radioRS1HZ"};
    for (int i = 0; i < 12; ++i) {
        *radios[i] = named(new QRadioButton(samplingBox), radioNames[i]);
        sampleButtonGroup->addButton(*radios[i]);
        samplingGrid->addWidget(*radios[i], i / 6, i % 6);
    }
    radioRSnoneHZ->setChecked(true);
    grid->addWidget(samplingBox, 6, 0, 1, 4);

    cellFillBox = named(new QGroupBox(centralWidget), "cellFillBox");
    cellFillBox->setEnabled(false);
    QHBoxLayout* cellLayout = new QHBoxLayout(cellFillBox);
    cellFillingButtonGroup = new QButtonGroup(MonitorWindow);
    cellFillingButtonGroup->setObjectName(QString::fromLatin1("cellFillingButtonGroup"));
    cellFillingButtonGroup->setExclusive(true);
    fillCells = named(new QRadioButton(cellFillBox), "fillCells");
    leaveBlankCells = named(new QRadioButton(cellFillBox), "leaveBlankCells");
    cellFillingButtonGroup->addButton(fillCells);
    cellFillingButtonGroup->addButton(leaveBlankCells);
    fillCells->setChecked(true);
    cellLayout->addWidget(fillCells);
    cellLayout->addWidget(leaveBlankCells);
    grid->addWidget(cellFillBox, 6, 4, 1, 2);

    label = placed<QLabel>(grid, "label", 7, 0);
    varFilter = placed<QLineEdit>(grid, "varFilter", 7, 1, 1, 2);
    selectAllButton = placed<QPushButton>(grid, "selectAllButton", 7, 3);
    unselectAllButton = placed<QPushButton>(grid, "unselectAllButton", 7, 4);

    varsView = placed<QListWidget>(grid, "varsView", 8, 0, 1, 4);
    varsView->setContextMenuPolicy(Qt::CustomContextMenu);
    varsView->setFlow(QListView::TopToBottom);
    varsView->setWrapping(true);
    varsView->setResizeMode(QListView::Adjust);
    varsView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    label_6 = named(new QLabel(centralWidget), "label_6");
    grid->addWidget(label_6, 8, 4, Qt::AlignTop);
    filtersView = placed<QListWidget>(grid, "filtersView", 8, 5);
    filtersView->setContextMenuPolicy(Qt::CustomContextMenu);
    grid->setRowStretch(8, 1);

    decodeButton = placed<QPushButton>(grid, "decodeButton", 9, 0);
    decodeButton->setEnabled(false);
    cancelButton = placed<QPushButton>(grid, "cancelButton", 9, 1);
    cancelButton->setEnabled(false);
    progressBar = placed<QProgressBar>(grid, "progressBar", 9, 2, 1, 3);
    progressBar->setValue(0);
    lcdNumber = placed<QLCDNumber>(grid, "lcdNumber", 9, 5);

    errorLabel = placed<QLabel>(grid, "errorLabel", 10, 0, 1, 4);
    freqLabel = placed<QLabel>(grid, "freqLabel", 10, 4);
    freqLabel->setEnabled(false);
    connectionLabel = placed<QLabel>(grid, "connectionLabel", 10, 5);
    connectionLabel->setEnabled(false);
    connectionLabel->setScaledContents(true);

    MonitorWindow->setCentralWidget(centralWidget);
    menuBar = named(new QMenuBar(MonitorWindow), "menuBar");
    menuFichier = named(new QMenu(menuBar), "menuFichier");
    menuAide = named(new QMenu(menuBar), "menuAide");
    MonitorWindow->setMenuBar(menuBar);
    statusBar = named(new QStatusBar(MonitorWindow), "statusBar");
    MonitorWindow->setStatusBar(statusBar);
    menuBar->addAction(menuFichier->menuAction());
    menuBar->addAction(menuAide->menuAction());
    menuFichier->addAction(actionSauvegarder);
    menuFichier->addAction(actionCharger);
    menuAide->addAction(actionA_Propos);

    retranslateUi(MonitorWindow);

    QObject::connect(chooseInputFile, SIGNAL(clicked()), MonitorWindow, SLOT(inputFileChoose()));
    QObject::connect(chooseDestDir, SIGNAL(clicked()), MonitorWindow, SLOT(outputDirChoose()));
    QObject::connect(actionA_Propos, SIGNAL(triggered()), MonitorWindow, SLOT(aPropos()));
    QObject::connect(utcCheckBox, SIGNAL(toggled(bool)), MonitorWindow, SLOT(utcChanged(bool)));
    QObject::connect(actionSauvegarder, SIGNAL(triggered()), MonitorWindow, SLOT(saveconf()));
    QObject::connect(actionCharger, SIGNAL(triggered()), MonitorWindow, SLOT(loadconf()));
    QMetaObject::connectSlotsByName(MonitorWindow);
}

void Ui_MonitorWindow::retranslateUi(QMainWindow* MonitorWindow)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("MonitorWindow", text); };
    MonitorWindow->setWindowTitle(tr("KRF_decoder"));
    actionSauvegarder->setText(tr("Save Config"));
    actionCharger->setText(tr("Load Config"));
    actionA_Propos->setText(tr("Version"));
    chooseInputFile->setText(tr("KRF file ..."));
    inputFileNameLabel->setText(tr("..."));
    chooseDestDir->setText(tr("Destination directory..."));
    outputDirNameLabel->setText(tr("..."));
    utcCheckBox->setText(tr("Dates in UTC"));
    msecsCheckBox->setText(tr("Display milliseconds"));
    unitLineCheckBox->setText(tr("Line units"));
    label_1->setText(tr("Float format:"));
    const char* formats[] = {"Talune", "1 decimal", "3 decimals", "5 decimals", "7 decimals"};
    for (int i = 0; i < 5; ++i)
        floatFormatBox->setItemText(i, tr(formats[i]));
    label_3->setText(tr("Decimal separator:"));
    decimalSeparatorBox->setItemText(0, tr("."));
    decimalSeparatorBox->setItemText(1, tr(","));
    label_2->setText(tr("Column separator:"));
    columnSeparatorBox->setItemText(0, tr(";"));
    columnSeparatorBox->setItemText(1, tr(","));
    columnSeparatorBox->setItemText(2, tr("tab"));
    label_7->setText(tr("Start time :"));
    displayStartTime->setText(tr("0"));
    label_8->setText(tr("End time :"));
    displayEndTime->setText(tr("0"));
    label_4->setText(tr("Select start time:"));
    label_5->setText(tr("Select end time:"));
    samplingBox->setTitle(tr("Resampling:"));
    radioRSnoneHZ->setText(tr("None"));
    radioRS500HZ->setText(tr("500 Hz"));
    radioRS250HZ->setText(tr("250 Hz"));
    radioRS200HZ->setText(tr("200 Hz"));
    radioRS100HZ->setText(tr("100 Hz"));
    radioRS50HZ->setText(tr("50 Hz"));
    radioRS25HZ->setText(tr("25 Hz"));
    radioRS20HZ->setText(tr("20 Hz"));
    radioRS10HZ->setText(tr("10 Hz"));
    radioRS5HZ->setText(tr("5 Hz"));
    radioRS2HZ->setText(tr("2 Hz"));
    radioRS1HZ->setText(tr("1 Hz"));
    cellFillBox->setTitle(tr("Unchanged data behavior:"));
    fillCells->setText(tr("Last Known value"));
    leaveBlankCells->setText(tr("Leave blank"));
    label->setText(tr("Var filter:"));
    selectAllButton->setText(tr("Select All"));
    unselectAllButton->setText(tr("Unselect All"));
    label_6->setText(tr("Filters:"));
    decodeButton->setText(tr("Decode"));
    cancelButton->setText(tr("Cancel"));
    errorLabel->setText(tr("..."));
    menuFichier->setTitle(tr("File"));
    menuAide->setTitle(tr("Version"));
}
