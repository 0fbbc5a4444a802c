/*
 * Family combo box filled once at construction: item 0 is "All" with an empty TFilterData, then
 * one item per catalogue entry carrying its data as Qt::UserRole. The slots read that data from
 * the current item or from a given index.
 */
#include "TFilterComboBox.h"

#include "TCatalogue.h"
#include "TFilterData.h"

TFilterComboBox::TFilterComboBox(QWidget* parent) : TFilterComboBox(defaultCatalogueFile(), parent) {}

TFilterComboBox::TFilterComboBox(const QString& ACatalogueFile, QWidget* parent) : QComboBox(parent)
{
    // Registered before any item data is stored or read as TFilterData.
    TFilterData::registerMetaType();
    loadCatalogue(ACatalogueFile);
}

QString TFilterComboBox::defaultCatalogueFile()
{
    return TCatalogue::defaultFile();
}

void TFilterComboBox::loadCatalogue(const QString& AFilename)
{
    TCatalogue catalogue;
    if (!catalogue.load(AFilename))
        return;
    addItem(QStringLiteral("All"), QVariant::fromValue(TFilterData()));
    for (const TCatalogue::TEntry& entry : catalogue.entries())
        addItem(entry.description, QVariant::fromValue(entry.data));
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
