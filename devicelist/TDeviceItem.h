#pragma once

#include "TDeviceItemCtx.h"

#include <QTreeWidgetItem>

#include <QColor>

// One device row; owns the device's process controller and shows its process.
class TDeviceItem : public QTreeWidgetItem, public TDeviceRow
{
public:
    TDeviceItem(const QString& AHost, int APort, TDeviceItemCtx::TStatus AStatus);
    // Takes ownership of the record.
    TDeviceItem(zlmapi::TUdpsDevice* ARecord, TDeviceItemCtx::TStatus AStatus);
    ~TDeviceItem() override;

    TDeviceItemCtx* ctx = nullptr;
    // The text colour of a status colour; invalid for a normal status (the palette's).
    static QColor colourOf(TColour AColour);

    void updateColumns(const QString& processState);

    // What the controller shows through its row.
    void setProcessStep(const QString& AText) override;
    void setProcessState(const QString& AText) override;
    void setColour(TColour AColour) override;
    void setMark(Qt::CheckState AMark) override;
    void setRowHidden(bool hidden) override;
    void applyVersionFilter() override;
    void removeLater() override;
    QTreeWidgetItem* treeItem() override { return this; }

    // Every cell's tool tip is its whole text: long failure texts are cut at the column's edge.
    QVariant data(int column, int role) const override;

private:
    friend class TDeviceTreeWidget;
    // How the tree's header counts this row now.
    bool m_countedVisible = false;
    bool m_countedChecked = false;

    void initCommon();
    void finishConstruction(TDeviceItemCtx::TStatus AStatus);
};
