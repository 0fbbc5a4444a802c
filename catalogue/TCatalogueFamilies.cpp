/*
 * Answers family questions from its own copy of a catalogue, numbering "All" as 0 and the entries
 * from 1 in file order, as the combo box does. setCurrentIndex picks the family that currentFilter
 * and the URL getters read. An index of 0 or one out of range gives 0 or empty text.
 */
#include "TCatalogueFamilies.h"

TCatalogueFamilies::TCatalogueFamilies(const TCatalogue& ACatalogue, QObject* AParent)
    : QObject(AParent), m_catalogue(ACatalogue)
{
}

const TCatalogue::TEntry* TCatalogueFamilies::entry(int AIndex) const
{
    // Index 0 ("All") and anything past the last entry have no entry; index n maps to list
    // position n-1.
    if (AIndex < 1 || AIndex > m_catalogue.entries().size())
        return nullptr;
    return &m_catalogue.entries().at(AIndex - 1);
}

int TCatalogueFamilies::indexOf(const QString& ANameOrModel) const
{
    const QString wanted = ANameOrModel.trimmed();
    bool number = false;
    const int model = wanted.toInt(&number, 10);
    const QList<TCatalogue::TEntry>& entries = m_catalogue.entries();
    for (int i = 0; i < entries.size(); ++i) {
        // All names are tried before any model number, so "42" finds an entry named "42" ahead of
        // one whose model is 42.
        if (entries.at(i).description.compare(wanted, Qt::CaseInsensitive) == 0)
            return i + 1;
    }
    // Model 0 is never looked up, since an unreadable Model field loads as 0 and would match it.
    for (int i = 0; number && model != 0 && i < entries.size(); ++i) {
        if (entries.at(i).data.devTypeNum == model)
            return i + 1;
    }
    return 0;
}

int TCatalogueFamilies::deviceIndex(int ADevTypeNum)
{
    const QList<TCatalogue::TEntry>& entries = m_catalogue.entries();
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).data.devTypeNum == ADevTypeNum)
            return i + 1;
    }
    return 0;
}

int TCatalogueFamilies::currentFilter()
{
    const TCatalogue::TEntry* current = entry(m_current);
    return current ? current->data.devTypeNum : 0;
}

QString TCatalogueFamilies::deviceDescription(int AIndex)
{
    // Answered here because entry(0) gives nothing.
    if (AIndex == 0)
        return QStringLiteral("All");
    const TCatalogue::TEntry* found = entry(AIndex);
    return found ? found->description : QString();
}

QString TCatalogueFamilies::firmwareJavascriptUrl()
{
    const TCatalogue::TEntry* current = entry(m_current);
    return current ? current->data.firmwareJavascriptUrl : QString();
}

QString TCatalogueFamilies::upgradePostUrl()
{
    const TCatalogue::TEntry* current = entry(m_current);
    return current ? current->data.upgradePostUrl : QString();
}
