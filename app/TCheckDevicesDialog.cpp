/*
 * Shows a read-only table of what the Start Process action would do to each device, with a
 * one-line summary above it, and sends nothing to any device. The constructor takes the prepared
 * rows and a plan sentence, builds one tree item per entry, and counts the entries whose verdict
 * is WouldUpload for the summary. The dialog deletes itself when closed, so callers create it with
 * new and do not keep a pointer.
 */
#include "TCheckDevicesDialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

TCheckDevicesDialog::TCheckDevicesDialog(const QList<TEntry>& AEntries, const QString& APlan, QWidget* AParent)
    : QDialog(AParent)
{
    setObjectName(QStringLiteral("CheckDevicesDialog"));
    setWindowTitle(QStringLiteral("Check Devices"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(760, 420);

    auto* layout = new QVBoxLayout(this);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("CheckDevicesSummary"));
    m_summary->setWordWrap(true);
    layout->addWidget(m_summary);

    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("CheckDevicesTree"));
    m_tree->setRootIsDecorated(false);
    m_tree->setHeaderLabels({QStringLiteral("Device Address"), QStringLiteral("Device Name"),
                             QStringLiteral("Firmware Version"), QStringLiteral("Family"),
                             QStringLiteral("Start Process would")});
    int wouldUpload = 0;
    QList<QTreeWidgetItem*> items;
    items.reserve(AEntries.size());
    for (const TEntry& entry : AEntries) {
        // The bool comparison adds 1 or 0. For example, 3 WouldUpload verdicts among 5 entries
        // give "3 of 5 device(s) would be upgraded." followed by the plan sentence.
        wouldUpload += entry.verdict == TRunPlan::TVerdict::WouldUpload;
        items.append(new QTreeWidgetItem(
            QStringList{entry.device, entry.name, entry.version, entry.family, TRunPlan::text(entry.verdict)}));
    }
    // In one go: a list of thousands of rows enters the view without a re-layout per row.
    m_tree->addTopLevelItems(items);
    // Sized after the items are added, so the columns fit the longest address, name or verdict
    // text.
    m_tree->header()->resizeSections(QHeaderView::ResizeToContents);
    layout->addWidget(m_tree);

    m_summary->setText(
        QStringLiteral("%1 of %2 device(s) would be upgraded. %3").arg(wouldUpload).arg(AEntries.size()).arg(APlan));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}
