#pragma once

#include "TDeviceItemCtx.h"
#include "TRunPlan.h"

#include <memory>

// One device of a command-line run: owns its controller and keeps what the window's row would
// show. Rows of the command are never hidden or removed; the run's plan decides which are sent to.
class TCommandRow : public TDeviceRow
{
public:
    TCommandRow();
    ~TCommandRow() override;

    TDeviceItemCtx* ctx() const { return m_ctx.get(); }
    // "ADDRESS:PORT": how the command names a device, never with its credentials.
    QString name() const;
    // Its model is not in the catalogue (the window drops such a row).
    bool unknownModel() const { return m_unknownModel; }
    // What the run's plan decided for it, once its devices have been read.
    TRunPlan::TVerdict verdict = TRunPlan::TVerdict::StillReading;

    void setProcessStep(const QString&) override {}
    void setProcessState(const QString&) override {}
    void setColour(TColour) override {}
    void setMark(Qt::CheckState) override {}
    void setRowHidden(bool) override {}
    void applyVersionFilter() override {}
    void removeLater() override { m_unknownModel = true; }
    QTreeWidgetItem* treeItem() override { return nullptr; }

private:
    std::unique_ptr<TDeviceItemCtx> m_ctx;
    bool m_unknownModel = false;
};
