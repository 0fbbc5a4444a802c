#pragma once

#include <QMetaType>
#include <QString>

// Catalogue record of one device family, carried as Qt::UserRole data of a filter entry.
struct TFilterData
{
    int devTypeNum = 0;
    QString firmwareJavascriptUrl;
    QString upgradePostUrl;

    static void registerMetaType();
};

Q_DECLARE_METATYPE(TFilterData)
