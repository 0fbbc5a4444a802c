#pragma once

#include <QHeaderView>

// Header of the device list with a tri-state box painted in the first section. The box
// summarises the marks of the visible rows; a click ticks or unticks them all.
class TDeviceHeader : public QHeaderView
{
    Q_OBJECT

public:
    explicit TDeviceHeader(QWidget* parent);

    Qt::CheckState checkState() const { return m_checkState; }
    // Shows a new summary without telling anyone; frozen while the header is disabled.
    void setCheckState(Qt::CheckState ACheckState);

signals:
    // Only for a user's click.
    void checkChanged(Qt::CheckState ACheckState);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    Qt::CheckState m_checkState = Qt::Unchecked;
};
