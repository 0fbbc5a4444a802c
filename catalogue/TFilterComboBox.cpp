#include "TFilterComboBox.h"

#include "TFilterData.h"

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

TFilterComboBox::TFilterComboBox(QWidget* parent) : TFilterComboBox(defaultCatalogueFile(), parent) {}

TFilterComboBox::TFilterComboBox(const QString& ACatalogueFile, QWidget* parent) : QComboBox(parent)
{
    TFilterData::registerMetaType();
    loadCatalogue(ACatalogueFile);
}

QString TFilterComboBox::defaultCatalogueFile()
{
    return QCoreApplication::applicationDirPath() + QDir::separator() + QStringLiteral("devices.xml");
}

void TFilterComboBox::loadCatalogue(const QString& AFilename)
{
    QFile file(AFilename);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QDomDocument document;
    if (!document.setContent(&file, false))
        return;
    file.close();

    addItem(QStringLiteral("All"), QVariant::fromValue(TFilterData()));
    const QDomNodeList devices = document.documentElement().elementsByTagName(QStringLiteral("Device"));
    for (int i = 0; i < devices.size(); ++i) {
        const QDomElement device = devices.item(i).toElement();
        TFilterData data;
        bool decimal = false;
        data.devTypeNum = firstChildText(device, QStringLiteral("Model")).toInt(&decimal, 10);
        if (!decimal)
            data.devTypeNum = 0;
        data.firmwareJavascriptUrl = firstChildText(device, QStringLiteral("FirmwareJavascriptUrl"));
        data.upgradePostUrl = firstChildText(device, QStringLiteral("UpgradePostUrl"));
        addItem(firstChildText(device, QStringLiteral("Desc")), QVariant::fromValue(data));
    }
}

TFilterData TFilterComboBox::filterData(int AIndex) const
{
    return itemData(AIndex, Qt::UserRole).value<TFilterData>();
}

int TFilterComboBox::deviceIndex(int ADevTypeNum)
{
    // "All" at index 0 is never a match: 0 means the family is not catalogued.
    for (int i = 1; i < count(); ++i) {
        if (filterData(i).devTypeNum == ADevTypeNum)
            return i;
    }
    return 0;
}

int TFilterComboBox::currentFilter()
{
    return filterData(currentIndex()).devTypeNum;
}

QString TFilterComboBox::deviceDescription(int AIndex)
{
    return itemText(AIndex);
}

QString TFilterComboBox::firmwareJavascriptUrl()
{
    return filterData(currentIndex()).firmwareJavascriptUrl;
}

QString TFilterComboBox::upgradePostUrl()
{
    return filterData(currentIndex()).upgradePostUrl;
}
