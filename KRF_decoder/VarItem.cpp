#include "VarItem.h"

VarItem::VarItem(const QString& text, ID id, const QString& fullName)
    : QListWidgetItem(text), m_id(id), m_name(text), m_fullName(fullName)
{
}

VarItem::~VarItem() = default;
