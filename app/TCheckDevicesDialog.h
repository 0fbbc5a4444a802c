#pragma once

#include "TRunPlan.h"

#include <QDialog>
#include <QList>

class QLabel;
class QTreeWidget;

// What "Start Process" would do to each row, and why it leaves a row out; sends nothing.
class TCheckDevicesDialog : public QDialog
{
    Q_OBJECT

public:
    struct TEntry
    {
        QString device; // address:port
        QString name;
        QString version;
        QString family;
        TRunPlan::TVerdict verdict = TRunPlan::TVerdict::WouldUpload;
    };

    TCheckDevicesDialog(const QList<TEntry>& AEntries, const QString& APlan, QWidget* AParent);

private:
    QTreeWidget* m_tree = nullptr;
    QLabel* m_summary = nullptr;
};
