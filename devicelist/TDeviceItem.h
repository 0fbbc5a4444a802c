#pragma once

#include "TDeviceItemCtx.h"

#include <QTreeWidgetItem>

// One device row; owns the device's process controller.
class TDeviceItem : public QTreeWidgetItem
{
public:
    TDeviceItem(const QString& AHost, int APort, TDeviceItemCtx::TStatus AStatus);
    // Takes ownership of the record.
    TDeviceItem(zlmapi::TUdpsDevice* ARecord, TDeviceItemCtx::TStatus AStatus);
    ~TDeviceItem() override;

    TDeviceItemCtx* ctx = nullptr;

    void updateColumns(const QString& processState);
    void setRowHidden(bool hidden);
    void applyVersionFilter();

    // Every cell's tool tip is its whole text: long failure texts are cut at the column's edge.
    QVariant data(int column, int role) const override;

private:
    void initCommon();
    void finishConstruction(TDeviceItemCtx::TStatus AStatus);
};
