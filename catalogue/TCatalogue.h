#pragma once

#include "TFilterData.h"

#include <QList>
#include <QString>

// The family catalogue ("devices.xml"): one entry per device model, in file order. Plain Qt Core
// and Xml, so the window's family box and a command line read the same file the same way.
class TCatalogue
{
public:
    struct TEntry
    {
        QString description;
        TFilterData data;
    };

    // The entries of that file; false, with no entries, when it is missing or malformed.
    bool load(const QString& AFilename);
    const QList<TEntry>& entries() const { return m_entries; }

    // "devices.xml" beside the running program.
    static QString defaultFile();

private:
    QList<TEntry> m_entries;
};
