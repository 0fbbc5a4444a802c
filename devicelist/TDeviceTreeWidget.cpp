/*
 * Device list whose TDeviceHeader box summarises the ticked visible rows. Running counts of
 * visible and checked rows are updated through recount, on each row's mark or hide change, and
 * through forgetRow, when a row is deleted. Each row remembers how it was last counted, so any
 * change moves each count by at most one. Rows enter through insertDeviceRow, which connects their
 * hide signal, counts them and either filters a known device or starts a search for an unknown
 * one. Ticking the header box sets the mark of every visible row.
 */
#include "TDeviceTreeWidget.h"

#include "TDeviceHeader.h"
#include "TDeviceItem.h"
#include "TGlobalData.h"
#include "TIoXml2.h"
#include "TUdpsDevice.h"

TDeviceTreeWidget::TDeviceTreeWidget(QWidget* parent) : QTreeWidget(parent), m_header(new TDeviceHeader(this))
{
    setHeader(m_header);
    m_header->setStretchLastSection(true);
    m_header->setSectionResizeMode(0, QHeaderView::Fixed);
    m_header->setDefaultAlignment(Qt::AlignLeft);

    connect(this, &QTreeWidget::itemChanged, this, &TDeviceTreeWidget::itemChangedSlot);
    // Queued: the window's set-up names the columns first.
    connect(this, &TDeviceTreeWidget::reinitHeader, this, &TDeviceTreeWidget::reinitHeaderSlot, Qt::QueuedConnection);
    connect(this, &QTreeWidget::currentItemChanged, this, &TDeviceTreeWidget::currentItemChangedSlot);
    connect(m_header, &TDeviceHeader::checkChanged, this, &TDeviceTreeWidget::checkChangedSlot);
    // Because the connection is queued, reinitHeaderSlot waits until the event loop runs.
    emit reinitHeader();
}

TDeviceItem* TDeviceTreeWidget::deviceItem(int AIndex) const
{
    return static_cast<TDeviceItem*>(topLevelItem(AIndex));
}

void TDeviceTreeWidget::reinitHeaderSlot()
{
    // Section 0 is made as wide as the header is high, just room for the box.
    m_header->resizeSection(0, m_header->sizeHint().height());
    // Narrower than the default 150 so that, at the window's first size, the stretching last
    // column has room for the failure texts.
    const int widths[] = {130, 130, 115, 130, 145};
    // Sets columns 1 to 5 from widths[column - 1], for example column 3 to 115, and only those
    // that exist.
    for (int column = 1; column <= 5 && column < m_header->count(); ++column)
        m_header->resizeSection(column, widths[column - 1]);
    if (QTreeWidgetItem* header = headerItem())
        header->setText(0, QString(QLatin1String("")));
}

void TDeviceTreeWidget::checkChangedSlot(Qt::CheckState ACheckState)
{
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = topLevelItem(i);
        // Hidden rows keep their marks; each setCheckState fires itemChanged, which recounts that
        // row.
        if (!row->isHidden())
            row->setCheckState(0, ACheckState);
    }
}

void TDeviceTreeWidget::recount(TDeviceItem* AItem)
{
    const bool visible = !AItem->isHidden();
    const bool checked = visible && AItem->checkState(0) == Qt::Checked;
    // Adds only the difference from the last count. A row counted visible and checked that is now
    // hidden gives -1 and -1, and a repeated call changes nothing; a row counts as checked only
    // while visible.
    m_visibleRows += int(visible) - int(AItem->m_countedVisible);
    m_checkedRows += int(checked) - int(AItem->m_countedChecked);
    AItem->m_countedVisible = visible;
    AItem->m_countedChecked = checked;
    showHeaderState();
}

void TDeviceTreeWidget::forgetRow(TDeviceItem* AItem)
{
    m_visibleRows -= int(AItem->m_countedVisible);
    m_checkedRows -= int(AItem->m_countedChecked);
    // Zeroed so a second call subtracts nothing.
    AItem->m_countedVisible = false;
    AItem->m_countedChecked = false;
    showHeaderState();
}

void TDeviceTreeWidget::showHeaderState()
{
    Qt::CheckState state = Qt::PartiallyChecked;
    // No visible rows, or none of them ticked, shows Unchecked; for example 5 of 5 ticked gives
    // Checked and 2 of 5 gives PartiallyChecked.
    if (m_visibleRows == 0 || m_checkedRows == 0)
        state = Qt::Unchecked;
    else if (m_checkedRows == m_visibleRows)
        state = Qt::Checked;
    m_header->setCheckState(state);
}

void TDeviceTreeWidget::itemChangedSlot(QTreeWidgetItem* item, int column)
{
    // Colour changes arrive as itemChanged on columns 1 and up; they need no recount but do
    // refresh the selected row's highlight.
    if (column == 0)
        recount(static_cast<TDeviceItem*>(item));
    if (item == currentItem())
        refreshHighlight();
}

void TDeviceTreeWidget::itemHideChangedSlot(QTreeWidgetItem* item, bool hidden)
{
    Q_UNUSED(hidden);
    // Routed as a column 0 change so recount reads the new visibility.
    itemChangedSlot(item, 0);
}

void TDeviceTreeWidget::currentItemChangedSlot(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    Q_UNUSED(current);
    Q_UNUSED(previous);
    refreshHighlight();
}

// The selected row keeps its status colour on the selection background.
void TDeviceTreeWidget::refreshHighlight()
{
    auto* current = static_cast<TDeviceItem*>(currentItem());
    if (!current)
        return;
    // Starts from a default palette each time, so an earlier row's colour does not linger; a
    // normal status keeps the default highlighted text.
    QPalette highlight;
    const QColor colour = TDeviceItem::colourOf(current->ctx->currentColor);
    if (colour.isValid())
        highlight.setBrush(QPalette::All, QPalette::HighlightedText, QBrush(colour));
    setPalette(highlight);
}

void TDeviceTreeWidget::clear()
{
    // The rows are gone before the counts are reset; once detached, their destructors no longer
    // reach forgetRow.
    QTreeWidget::clear();
    m_visibleRows = 0;
    m_checkedRows = 0;
    m_header->setCheckState(Qt::Unchecked);
}

TDeviceItem* TDeviceTreeWidget::addDevice(QString host, int port, QString userName, QString password)
{
    auto* row = new TDeviceItem(host, port, TDeviceItemCtx::stIdle);
    row->ctx->userName = userName;
    row->ctx->password = password;
    insertDeviceRow(row);
    return row;
}

TDeviceItem* TDeviceTreeWidget::addFoundDevice(zlmapi::TUdpsDevice* record)
{
    auto* row = new TDeviceItem(record, TDeviceItemCtx::stFound);
    insertDeviceRow(row);
    return row;
}

void TDeviceTreeWidget::insertDeviceRow(TDeviceItem* AItem)
{
    // Connected before the filters below, so a hide they cause reaches the tree.
    connect(AItem->ctx, &TDeviceItemCtx::itemHideChanged, this, &TDeviceTreeWidget::itemHideChangedSlot);
    addTopLevelItem(AItem);
    // Counted as soon as it is added, so the header includes the new row before any filter hides
    // it.
    itemChangedSlot(AItem, 0);
    const int deviceType = AItem->ctx->device->deviceType;
    // A known device type is filtered at once: a chosen family above 0 that differs hides it, then
    // the version filter applies. Otherwise the row goes to searching and its XML connection is
    // opened.
    if (deviceType != 0) {
        const int family = TGlobalData::instance()->currentFilter();
        if (family > 0 && family != deviceType)
            AItem->setRowHidden(true);
        AItem->applyVersionFilter();
        AItem->updateColumns(QStringLiteral("Successful"));
    } else {
        AItem->ctx->setStatus(TDeviceItemCtx::stSearching);
        AItem->ctx->xml->Open();
    }
}
