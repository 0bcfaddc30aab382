#pragma once
// One check-box line of the variable list: the text it was made with stays,
// whatever the line shows later (an alias).

#include "ID.h"

#include <QListWidgetItem>
#include <QString>

class VarItem : public QListWidgetItem
{
public:
    VarItem(const QString& text, ID id, const QString& fullName);
    ~VarItem() override;

    ID m_id;
    const QString m_name;     // the creation text
    const QString m_fullName; // group name "." variable name
};
