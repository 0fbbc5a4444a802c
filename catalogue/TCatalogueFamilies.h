#pragma once

#include "TCatalogue.h"

#include <QObject>

// The family choice of a face without a family box: answers the shared state's family queries
// as the window's box does, from the same catalogue and with the same numbering ("All" is 0,
// then the entries in file order).
class TCatalogueFamilies : public QObject
{
    Q_OBJECT

public:
    explicit TCatalogueFamilies(const TCatalogue& ACatalogue, QObject* AParent = nullptr);

    // The index of a family given by its catalogue name (any case) or its model number;
    // 0 when nothing matches.
    int indexOf(const QString& ANameOrModel) const;
    void setCurrentIndex(int AIndex) { m_current = AIndex; }
    int currentIndex() const { return m_current; }

public slots:
    int deviceIndex(int ADevTypeNum);
    int currentFilter();
    QString deviceDescription(int AIndex);
    QString firmwareJavascriptUrl();
    QString upgradePostUrl();

private:
    const TCatalogue::TEntry* entry(int AIndex) const;

    TCatalogue m_catalogue;
    int m_current = 0;
};
