#pragma once

#include "TRunJournal.h"

#include <QDialog>

class QTreeWidget;

// Every run journal entry of one device, oldest first; nothing in it can be changed.
class THistoryDialog : public QDialog
{
    Q_OBJECT

public:
    THistoryDialog(const QString& ADevice, const QList<TRunJournal::TEntry>& AEntries, QWidget* AParent);

private:
    QTreeWidget* m_tree = nullptr;
};
