#pragma once

#include <QString>
#include <Qt>

class QTreeWidgetItem;

// What a device's process controller needs of whatever shows its device: the window's tree row,
// or the command line's record of it. The controller never sees a widget.
class TDeviceRow
{
public:
    enum class TColour { Normal, Red, Green };

    virtual ~TDeviceRow() = default;

    // "Actual Process": the step.
    virtual void setProcessStep(const QString& AText) = 0;
    // "Process State": what the step does or how it ended; also shows the device record anew.
    virtual void setProcessState(const QString& AText) = 0;
    virtual void setColour(TColour AColour) = 0;
    virtual void setMark(Qt::CheckState AMark) = 0;
    virtual void setRowHidden(bool AHidden) = 0;
    virtual void applyVersionFilter() = 0;
    // The device's model is not in the catalogue: the row goes, once the caller has returned.
    virtual void removeLater() = 0;
    // The tree row for the window's status signal; null where there is none.
    virtual QTreeWidgetItem* treeItem() = 0;
};
