#pragma once

#include <QComboBox>

struct TFilterData;

// The family filter: "All" and one entry per catalogue family, read once from
// "devices.xml" beside the program. A missing or malformed file leaves the box empty.
class TFilterComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit TFilterComboBox(QWidget* parent = nullptr);
    // Reads another catalogue file; the program itself always uses the one beside it.
    TFilterComboBox(const QString& ACatalogueFile, QWidget* parent);

    static QString defaultCatalogueFile();

public slots:
    int deviceIndex(int ADevTypeNum);
    int currentFilter();
    QString deviceDescription(int AIndex);
    QString firmwareJavascriptUrl();
    QString upgradePostUrl();

private:
    void loadCatalogue(const QString& AFilename);
    TFilterData filterData(int AIndex) const;
};
