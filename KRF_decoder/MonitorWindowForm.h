#pragma once
// The form of the decoder's main window: its widgets by object name, their
// texts (translatable in the context "MonitorWindow") and initial states.
// setupUi() connects the form's own signals and then the window's slots
// named on_<object>_<signal>.

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLabel;
class QLCDNumber;
class QLineEdit;
class QListWidget;
class QMainWindow;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QWidget;

class Ui_MonitorWindow
{
public:
    QAction* actionSauvegarder;
    QAction* actionCharger;
    QAction* actionA_Propos;
    QWidget* centralWidget;
    QLabel* label_9;
    QPushButton* chooseInputFile;
    QLabel* inputFileNameLabel;
    QPushButton* chooseDestDir;
    QLabel* outputDirNameLabel;
    QCheckBox* utcCheckBox;
    QCheckBox* msecsCheckBox;
    QCheckBox* unitLineCheckBox;
    QLabel* label_1;
    QComboBox* floatFormatBox;
    QLabel* label_3;
    QComboBox* decimalSeparatorBox;
    QLabel* label_2;
    QComboBox* columnSeparatorBox;
    QLabel* label_7;
    QLabel* displayStartTime;
    QLabel* label_8;
    QLabel* displayEndTime;
    QLabel* label_4;
    QDateTimeEdit* startDateTimeEdit;
    QLabel* label_5;
    QDateTimeEdit* endDateTimeEdit;
    QGroupBox* samplingBox;
    QButtonGroup* sampleButtonGroup;
    QRadioButton* radioRSnoneHZ;
    QRadioButton* radioRS500HZ;
    QRadioButton* radioRS250HZ;
    QRadioButton* radioRS200HZ;
    QRadioButton* radioRS100HZ;
    QRadioButton* radioRS50HZ;
    QRadioButton* radioRS25HZ;
    QRadioButton* radioRS20HZ;
    QRadioButton* radioRS10HZ;
    QRadioButton* radioRS5HZ;
    QRadioButton* radioRS2HZ;
    QRadioButton* radioRS1HZ;
    QGroupBox* cellFillBox;
    QButtonGroup* cellFillingButtonGroup;
    QRadioButton* fillCells;
    QRadioButton* leaveBlankCells;
    QLabel* label;
    QLineEdit* varFilter;
    QPushButton* selectAllButton;
    QPushButton* unselectAllButton;
    QListWidget* varsView;
    QLabel* label_6;
    QListWidget* filtersView;
    QPushButton* decodeButton;
    QPushButton* cancelButton;
    QProgressBar* progressBar;
    QLCDNumber* lcdNumber;
    QLabel* errorLabel;
    QLabel* freqLabel;
    QLabel* connectionLabel;
    QMenuBar* menuBar;
    QMenu* menuFichier;
    QMenu* menuAide;
    QStatusBar* statusBar;

    void setupUi(QMainWindow* MonitorWindow);
    void retranslateUi(QMainWindow* MonitorWindow);
};
