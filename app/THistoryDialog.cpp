/*
 * Lists every run journal entry of one device in a read-only table, with a summary line that also
 * covers the case of no entries at all. The constructor turns each TRunJournal::TEntry into one
 * row and adds all rows at once. It then scrolls to the end so that the newest entry is visible
 * first. The dialog deletes itself on close, so the caller can create it with new and just show
 * it.
 */
#include "THistoryDialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

THistoryDialog::THistoryDialog(const QString& ADevice, const QList<TRunJournal::TEntry>& AEntries, QWidget* AParent)
    : QDialog(AParent)
{
    setObjectName(QStringLiteral("HistoryDialog"));
    // ADevice is used only as text in the title and summary; the entries are already filtered by
    // the caller.
    setWindowTitle(QStringLiteral("History of %1").arg(ADevice));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(900, 420);

    auto* layout = new QVBoxLayout(this);
    auto* summary = new QLabel(this);
    summary->setObjectName(QStringLiteral("HistorySummary"));
    summary->setWordWrap(true);
    // With no entries, the tree stays empty under this sentence instead of showing an entry count
    // of 0.
    summary->setText(AEntries.isEmpty()
                         ? QStringLiteral("No run journal has an entry for %1.").arg(ADevice)
                         : QStringLiteral("%1 entries of %2 from the run journals, oldest first (times in UTC).")
                               .arg(AEntries.size())
                               .arg(ADevice));
    layout->addWidget(summary);

    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("HistoryTree"));
    m_tree->setRootIsDecorated(false);
    // The order of these seven headings must match the order of the fields in each row's
    // QStringList below.
    m_tree->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Run"), QStringLiteral("Device Address"),
                             QStringLiteral("State"), QStringLiteral("Actual Process"), QStringLiteral("Process State"),
                             QStringLiteral("Firmware Version")});
    QList<QTreeWidgetItem*> items;
    items.reserve(AEntries.size());
    for (const TRunJournal::TEntry& entry : AEntries)
        items.append(
            new QTreeWidgetItem(QStringList{entry.time.toUTC().toString(Qt::ISODate), entry.runId, entry.device,
                                            entry.event == QLatin1String("status")   ? entry.state
                                            : entry.event == QLatin1String("upload") ? QStringLiteral("upload sent")
                                                                                     : entry.event,
                                            entry.process, entry.processState, entry.version}));
    m_tree->addTopLevelItems(items);
    m_tree->header()->resizeSections(QHeaderView::ResizeToContents);
    // Entries are oldest first, so scrolling to the bottom brings the latest run's lines into
    // view.
    m_tree->scrollToBottom();
    layout->addWidget(m_tree);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}
