#pragma once
// The "Version" dialog: the program's release and the recording format it reads.

#include <QDialog>

class APropos : public QDialog
{
    Q_OBJECT
public:
    static constexpr const char* RELEASE = "TALUNE-2024.02";

    explicit APropos(QWidget* parent = nullptr);
    ~APropos() override;
};
