/*
 * Header view that paints a check indicator in section 0 and toggles it when that section is
 * pressed, emitting checkChanged. setCheckState only stores and repaints. Other sections paint and
 * take presses as a plain header.
 */
#include "TDeviceHeader.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

TDeviceHeader::TDeviceHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

void TDeviceHeader::setCheckState(Qt::CheckState ACheckState)
{
    if (!isEnabled() || ACheckState == m_checkState)
        return;
    m_checkState = ACheckState;
    updateSection(0);
}

void TDeviceHeader::mousePressEvent(QMouseEvent* event)
{
    if (isEnabled() && logicalIndexAt(event->position().toPoint()) == 0) {
        // Only Unchecked turns into Checked, so a partially checked box clears on a click.
        m_checkState = m_checkState == Qt::Unchecked ? Qt::Checked : Qt::Unchecked;
        updateSection(0);
        emit checkChanged(m_checkState);
        // The base handler is skipped, so section 0 does not also get the header's own press
        // handling.
        return;
    }
    QHeaderView::mousePressEvent(event);
}

void TDeviceHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    // The base section is painted inside save/restore, so the indicator drawn afterwards starts
    // from the painter's own state.
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
    if (logicalIndex != 0)
        return;

    QStyleOptionButton option;
    if (isEnabled())
        option.state |= QStyle::State_Enabled;
    switch (m_checkState) {
    case Qt::Unchecked:
        option.state |= QStyle::State_Off;
        break;
    case Qt::PartiallyChecked:
        option.state |= QStyle::State_NoChange;
        break;
    case Qt::Checked:
        option.state |= QStyle::State_On;
        break;
    }
    const int width = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
    const int height = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
    // Placed 3 px from the section's left edge and centred vertically: a 24 px section and a 13 px
    // indicator give top + 12 - 6 = top + 6.
    option.rect = QRect(rect.left() + 3, rect.top() + rect.height() / 2 - height / 2, width, height);
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, painter, this);
}
