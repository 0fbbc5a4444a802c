#pragma once

#include <QTreeWidget>

class TDeviceHeader;
class TDeviceItem;

namespace zlmapi {
class TUdpsDevice;
}

// The device list: one row per device, a tri-state box in the header that summarises
// the marks of the visible rows.
class TDeviceTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit TDeviceTreeWidget(QWidget* parent = nullptr);

    TDeviceHeader* deviceHeader() const { return m_header; }
    TDeviceItem* deviceItem(int AIndex) const;

    TDeviceItem* addDevice(QString host, int port, QString userName, QString password);
    // Takes ownership of the record.
    TDeviceItem* addFoundDevice(zlmapi::TUdpsDevice* record);
    void insertDeviceRow(TDeviceItem* AItem);
    // A row leaves the tree (it is being deleted): the header no longer counts it.
    void forgetRow(TDeviceItem* AItem);

signals:
    void reinitHeader();

public slots:
    void clear();

private slots:
    void reinitHeaderSlot();
    void checkChangedSlot(Qt::CheckState ACheckState);
    void itemChangedSlot(QTreeWidgetItem* item, int column);
    void itemHideChangedSlot(QTreeWidgetItem* item, bool hidden);
    void currentItemChangedSlot(QTreeWidgetItem* current, QTreeWidgetItem* previous);

private:
    void recount(TDeviceItem* AItem);
    void showHeaderState();
    void refreshHighlight();

    TDeviceHeader* m_header;
    // Visible rows, and those of them ticked, as the rows last reported: each change is counted
    // on its own, so a list of thousands is not walked for every row that changes.
    int m_visibleRows = 0;
    int m_checkedRows = 0;
};
