/*
 * Reads the family catalogue XML into a list of entries, one per Device element in document order.
 * Each entry holds the description and the filter data used by the family box and the family
 * queries. load() must run before entries() returns anything, and each call starts again from an
 * empty list.
 */
#include "TCatalogue.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>

namespace {

// Text of the first element of that name anywhere below the entry; empty when none.
QString firstChildText(const QDomElement& AEntry, const QString& AName)
{
    const QDomNodeList found = AEntry.elementsByTagName(AName);
    return found.isEmpty() ? QString() : found.item(0).toElement().text();
}

} // namespace

QString TCatalogue::defaultFile()
{
    return QCoreApplication::applicationDirPath() + QDir::separator() + QStringLiteral("devices.xml");
}

bool TCatalogue::load(const QString& AFilename)
{
    // Cleared first, so a failed open or parse leaves no entries from an earlier load.
    m_entries.clear();
    QFile file(AFilename);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QDomDocument document;
    if (!document.setContent(&file, false))
        return false;
    const QDomNodeList devices = document.documentElement().elementsByTagName(QStringLiteral("Device"));
    for (int i = 0; i < devices.size(); ++i) {
        const QDomElement device = devices.item(i).toElement();
        TEntry entry;
        bool decimal = false;
        entry.data.devTypeNum = firstChildText(device, QStringLiteral("Model")).toInt(&decimal, 10);
        // A Model that is missing or not a decimal integer loads as 0; for example "0x1A" gives 0,
        // which the family lookups treat as no model.
        if (!decimal)
            entry.data.devTypeNum = 0;
        entry.data.firmwareJavascriptUrl = firstChildText(device, QStringLiteral("FirmwareJavascriptUrl"));
        entry.data.upgradePostUrl = firstChildText(device, QStringLiteral("UpgradePostUrl"));
        entry.description = firstChildText(device, QStringLiteral("Desc"));
        m_entries.append(entry);
    }
    return true;
}
