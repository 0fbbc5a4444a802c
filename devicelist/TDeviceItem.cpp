/*
 * One tree row per device, tied to a TDeviceItemCtx that it creates and deletes, which holds the
 * device record and the XML connection. Both constructors run initCommon, fill in the record, then
 * copy its address and port into the connection and set the status in finishConstruction. The
 * columns show name, address:port, firmware, model, step and state. The TDeviceRow overrides are
 * how the context shows its progress, hides the row or removes it.
 */
#include "TDeviceItem.h"

#include "FirmwareVersion.h"
#include "TDeviceTreeWidget.h"
#include "TGlobalData.h"
#include "TIoXml2.h"
#include "TUdpsDevice.h"

#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

TDeviceItem::TDeviceItem(const QString& AHost, int APort, TDeviceItemCtx::TStatus AStatus) : QTreeWidgetItem(0)
{
    initCommon();
    // Placeholders fill the context's own record; deviceType 0 makes insertDeviceRow start a
    // search for this device.
    zlmapi::TUdpsDevice* device = ctx->device;
    device->name = "-";
    device->modelText = "-";
    device->firmwareVersion = "-";
    device->deviceType = 0;
    device->address = AHost.toUtf8().toStdString();
    device->httpPort = APort;
    finishConstruction(AStatus);
}

TDeviceItem::TDeviceItem(zlmapi::TUdpsDevice* ARecord, TDeviceItemCtx::TStatus AStatus) : QTreeWidgetItem(0)
{
    initCommon();
    // The record made with the new context is replaced by the given one.
    delete ctx->device;
    ctx->device = ARecord;
    finishConstruction(AStatus);
}

TDeviceItem::~TDeviceItem()
{
    // A list being cleared has let go of its rows already.
    if (auto* tree = qobject_cast<TDeviceTreeWidget*>(treeWidget()))
        tree->forgetRow(this);
    delete ctx;
}

void TDeviceItem::initCommon()
{
    // Status starts idle, then the row becomes checkable and starts ticked.
    ctx = new TDeviceItemCtx(this);
    ctx->setStatus(TDeviceItemCtx::stIdle);
    setFlags(flags() | Qt::ItemIsUserCheckable);
    setCheckState(0, Qt::Checked);
}

void TDeviceItem::finishConstruction(TDeviceItemCtx::TStatus AStatus)
{
    // Copied only here, after the second constructor has swapped in its record.
    ctx->xml->Address = ctx->device->address;
    ctx->xml->Port = ctx->device->httpPort;
    ctx->setStatus(AStatus);
    updateColumns(QStringLiteral("-"));
}

void TDeviceItem::updateColumns(const QString& processState)
{
    const zlmapi::TUdpsDevice* device = ctx->device;
    setText(1, QString::fromStdString(device->name));
    setText(2, QString::fromStdString(device->address) + QLatin1Char(':') + QString::number(device->httpPort));
    setText(3, QString::fromStdString(device->firmwareVersion));
    setText(4, QString::fromStdString(device->modelText));
    // Column 5 (the step) is left to setProcessStep, and column 0 holds only the mark.
    setText(6, processState);
}

void TDeviceItem::setRowHidden(bool hidden)
{
    // Outside a tree a row is never hidden, so nothing changes there.
    const bool wasHidden = isHidden();
    setHidden(hidden);
    // Emits only on a real change: hiding a row that is already hidden sends nothing, so the
    // tree's counts are not touched twice.
    if (isHidden() != wasHidden)
        emit ctx->itemHideChanged(this, hidden);
}

void TDeviceItem::applyVersionFilter()
{
    // The version filter only hides; a row already hidden, for example by family, is left alone.
    if (isHidden())
        return;
    const QString version = QString::fromStdString(ctx->device->firmwareVersion);
    if (compareFirmwareVersions(TGlobalData::instance()->filterVersion(), version) >= 0)
        setRowHidden(true);
}

QVariant TDeviceItem::data(int column, int role) const
{
    // Column 0, the mark, keeps its own tool tip.
    if (role == Qt::ToolTipRole && column > 0)
        return QTreeWidgetItem::data(column, Qt::DisplayRole);
    return QTreeWidgetItem::data(column, role);
}

void TDeviceItem::setProcessStep(const QString& AText)
{
    setText(5, AText);
}

void TDeviceItem::setProcessState(const QString& AText)
{
    updateColumns(AText);
}

void TDeviceItem::setColour(TColour AColour)
{
    const QColor colour = colourOf(AColour);
    // An invalid colour stores an empty QVariant, clearing the foreground so the palette's colour
    // applies; column 0 is skipped.
    const QVariant brush = colour.isValid() ? QVariant(QBrush(colour)) : QVariant();
    for (int column = 1; column < columnCount(); ++column)
        setData(column, Qt::ForegroundRole, brush);
}

// Rows in a normal status take the view's text colour, light or dark theme.
QColor TDeviceItem::colourOf(TColour AColour)
{
    switch (AColour) {
    case TColour::Red:
        return QColor(QStringLiteral("red"));
    case TColour::Green:
        return QColor(QStringLiteral("green"));
    case TColour::Normal:
        break;
    }
    return QColor();
}

void TDeviceItem::setMark(Qt::CheckState AMark)
{
    setCheckState(0, AMark);
}

// Not at all if the list was cleared meanwhile.
void TDeviceItem::removeLater()
{
    QTreeWidget* tree = treeWidget();
    if (!tree)
        return;
    // Guards the context, which the row's destructor deletes. If the row is gone when the
    // zero-delay timer fires on the tree's event loop, alive is null and nothing is deleted twice.
    QPointer<TDeviceItemCtx> alive(ctx);
    QTimer::singleShot(0, tree, [alive]() {
        if (alive)
            delete static_cast<TDeviceItem*>(alive->row);
    });
}
