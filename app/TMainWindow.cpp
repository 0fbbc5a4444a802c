/*
 * Runs the main window of a device firmware upgrader. Devices reach the tree from a list file, a
 * UDP search through the SDK, or a resumed run journal. Edits in the text fields go to the shared
 * TGlobalData, which echoes each change back to the fields and the family combo box. Start freezes
 * the run inputs, writes a journal header and hands the ticked, visible rows to a TRollout. Rows
 * report back through statusChanged, which counts settled devices for the progress bar and ends
 * the busy state once every counted row is final. While TUploadScheduler reports uploads working,
 * updateRunLock disables every input that could change what the run sends, whom it targets, or its
 * rows.
 */
#include "TMainWindow.h"
#include "ui_TMainWindow.h"

#include "FirmwareVersion.h"
#include "TCheckDevicesDialog.h"
#include "TDeviceHeader.h"
#include "TDeviceItem.h"
#include "TDeviceListLine.h"
#include "TDeviceTreeWidget.h"
#include "TGlobalData.h"
#include "THistoryDialog.h"
#include "TNetworkPump.h"
#include "TRunJournal.h"
#include "TRunReport.h"
#include "TRunTally.h"
#include "TRunningInstanceMarker.h"
#include "TSdkActivity.h"
#include "TUdps.h"
#include "TUdpsDevice.h"
#include "TUploadScheduler.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSignalBlocker>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

namespace {

TGlobalData* globalData()
{
    // All settings and the busy flag live in this one shared object, so every slot reads them from
    // here instead of caching them.
    return TGlobalData::instance();
}

// Printf-style formats of the status lines and debug views, filled as UTF-8.
QString formatted(const char* AFormat, ...)
{
    va_list args;
    va_start(args, AFormat);
    // QString::vasprintf reads %s arguments as UTF-8 bytes, which is why the callers pass
    // utf8(...).constData().
    const QString text = QString::vasprintf(AFormat, args);
    va_end(args);
    return text;
}

QByteArray utf8(const QString& AText)
{
    // The returned temporary lives until the end of the full expression, so its constData() stays
    // valid inside one formatted(...) call.
    return AText.toUtf8();
}

// The shared state echoes every change back; a field that already shows the text keeps its
// cursor and its undo history.
void echoInto(QLineEdit* AEdit, const QString& AText)
{
    // Without this check, the echo from TGlobalData would reset a field while the user is typing
    // in it.
    if (AEdit->text() != AText)
        AEdit->setText(AText);
}

} // namespace

TMainWindow::TMainWindow() : QMainWindow(nullptr), ui(std::make_unique<Ui::TMainWindow>())
{
    ui->setupUi(this);
    // The scheduler is built before the spin box is set up, and its limit is taken from the stored
    // setting.
    m_scheduler = std::make_unique<TUploadScheduler>(globalData()->uploadsAtOnce());
    {
        // This keeps on_UploadsAtOnceSpinBox_valueChanged from firing during setup and writing the
        // value straight back. The maximum is set first so the stored value is not clamped to the
        // default maximum.
        const QSignalBlocker quiet(ui->UploadsAtOnceSpinBox);
        ui->UploadsAtOnceSpinBox->setMaximum(TGlobalData::maxUploadsAtOnce);
        ui->UploadsAtOnceSpinBox->setValue(globalData()->uploadsAtOnce());
    }

    TRunningInstanceMarker::acquire();

    m_baseTitle = windowTitle() + QLatin1Char(' ') + QCoreApplication::applicationVersion();
    setWindowTitle(m_baseTitle);

    // Qt 6 already converts 8-bit strings as UTF-8; conversions elsewhere say so explicitly.

    m_udps = new zlmapi::TUdps(this);
    m_udps->Configure("127.0.0.1", 9999, "Zlm-Zevuroda");
    using zlmapi::EventHandler;
    // The SDK reports search start, search completion and errors through these handlers, which
    // route to the member methods of the same names.
    m_udps->OnSearchDone = new EventHandler<TMainWindow, zlmapi::TSdkSimpleEventArgs>(this, &TMainWindow::OnSearchDone);
    m_udps->OnSearchStart =
        new EventHandler<TMainWindow, zlmapi::TSdkSimpleEventArgs>(this, &TMainWindow::OnSearchStart);
    m_udps->OnError = new EventHandler<TMainWindow, zlmapi::TSdkErrorEventArgs>(this, &TMainWindow::OnError);

    m_pump = new TNetworkPump(this);

    TGlobalData* data = globalData();
    TFilterComboBox* filter = ui->FilterComboBox;
    connect(ui->actionExit, &QAction::triggered, this, &QWidget::close);
    // Each push button follows its radio button: it is enabled only while the radio is checked.
    connect(ui->UdpSearchRadioButton, &QAbstractButton::toggled, ui->UdpSearchPushButton, &QWidget::setEnabled);
    connect(ui->LocalFwRadioButton, &QAbstractButton::toggled, ui->OpenFwPushButton, &QWidget::setEnabled);
    connect(ui->ClearDeviceListPushButton, &QAbstractButton::clicked, ui->DeviceTreeWidget, &TDeviceTreeWidget::clear);
    connect(ui->FilterLineEdit, &QLineEdit::textChanged, data, &TGlobalData::setFilterVersion);
    connect(ui->ClearFilterPushButton, &QAbstractButton::clicked, data, &TGlobalData::clearCurrentVersion);
    connect(ui->ClearFwPushButton, &QAbstractButton::clicked, data, &TGlobalData::clearFirmwareFilename);
    // The Clear button empties both the firmware file name and the version, so no stale version is
    // left to check against.
    connect(ui->ClearFwPushButton, &QAbstractButton::clicked, data, &TGlobalData::clearFirmwareVersion);
    connect(ui->FwVerLineEdit, &QLineEdit::textChanged, data, &TGlobalData::setFirmwareVersion);
    connect(ui->FwFileLineEdit, &QLineEdit::textChanged, data, &TGlobalData::setFirmwareFilename);
    connect(ui->CloseListPushButton, &QAbstractButton::clicked, data, &TGlobalData::clearListFilename);
    connect(data, &TGlobalData::firmwareFilenameEdit, ui->FwFileLineEdit,
            [this](const QString& AValue) { echoInto(ui->FwFileLineEdit, AValue); });
    connect(data, &TGlobalData::firmwareVersionEdit, ui->FwVerLineEdit,
            [this](const QString& AValue) { echoInto(ui->FwVerLineEdit, AValue); });
    connect(data, &TGlobalData::filterVersionEdit, ui->FilterLineEdit,
            [this](const QString& AValue) { echoInto(ui->FilterLineEdit, AValue); });
    // The combo box takes its catalogue data and current family from the shared state, not from
    // this window.
    connect(data, &TGlobalData::deviceIndexSig, filter, &TFilterComboBox::deviceIndex);
    connect(data, &TGlobalData::deviceDescriptionSig, filter, &TFilterComboBox::deviceDescription);
    connect(data, &TGlobalData::firmwareJavascriptUrlSig, filter, &TFilterComboBox::firmwareJavascriptUrl);
    connect(data, &TGlobalData::upgradePostUrlSig, filter, &TFilterComboBox::upgradePostUrl);
    connect(data, &TGlobalData::currentFilterSig, filter, &TFilterComboBox::currentFilter);
    connect(data, &TGlobalData::statusChanged, this, &TMainWindow::statusChanged);
    connect(data, &TGlobalData::listFilenameEdit, this, &TMainWindow::listFilenameEdit);
    connect(&m_firmwareStorage, &TFirmwareStorage::busyChanged, this, &TMainWindow::busyChanged);

    // Firmware runs are only started with a version to verify against.
    connect(ui->FwVerLineEdit, &QLineEdit::textChanged, this, &TMainWindow::updateStartButton);
    // Every change in the number of working uploads re-runs the lock rules for all inputs.
    connect(m_scheduler.get(), &TUploadScheduler::activeChanged, this, &TMainWindow::updateRunLock);

    // Our own additions: the download's error box, and the buttons that depend on it.
    connect(&m_firmwareStorage, &TFirmwareStorage::failed, this, &TMainWindow::showDownloadError);
    // A download in progress blocks both Start and another download, so both buttons are
    // re-evaluated when it begins or ends.
    connect(&m_firmwareStorage, &TFirmwareStorage::downloadingChanged, this, [this]() {
        updateStartButton();
        updateDownloadButton();
    });
    QAbstractItemModel* rows = ui->DeviceTreeWidget->model();
    connect(rows, &QAbstractItemModel::rowsInserted, this, &TMainWindow::updateClearListButton);
    // Rows can go without a status change (a device of an unknown family, a cleared list):
    // the window must not stay busy waiting for them.
    const auto rowsGone = [this]() {
        // Outside a run there is no busy state to end, and only the Clear List button needs
        // updating.
        if (globalData()->processRunning())
            settleIfDone();
        updateClearListButton();
    };
    connect(rows, &QAbstractItemModel::rowsRemoved, this, rowsGone);
    connect(rows, &QAbstractItemModel::modelReset, this, rowsGone);

    ui->DeviceTreeWidget->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->DeviceTreeWidget, &QWidget::customContextMenuRequested, this, &TMainWindow::deviceTreeMenu);

    // The frame is deliberately left out, as is the origin of the available area.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        // The window is 980 by 530 and is centred by subtracting half of each size from the middle
        // of the available area. For example, an area of 1920 by 1040 puts it at 470, 255.
        setGeometry(available.width() / 2 - 490, available.height() / 2 - 265, 980, 530);
    }

    // How far the run is, beside the status line, while it is active.
    m_runProgress = new QProgressBar(this);
    m_runProgress->setObjectName(QStringLiteral("RunProgressBar"));
    m_runProgress->setMaximumWidth(260);
    m_runProgress->hide();
    // As a permanent widget it stays to the right of the status bar and is not replaced by
    // temporary messages.
    statusBar()->addPermanentWidget(m_runProgress);

    statusBar()->showMessage(QStringLiteral("Ready"));
}

TMainWindow::~TMainWindow()
{
    // The network pump is stopped first, so no network callback runs while the parts below are
    // deleted.
    m_pump->stop();
    // Rows going now are not the run's outcome: the journal keeps what it has.
    delete m_rollout;
    delete m_udps;
    m_udps = nullptr;
    // Rows own SDK clients: they go before the window's other parts, and nothing the
    // tree reports while the widgets are torn down may reach this half-destroyed window.
    disconnect(ui->DeviceTreeWidget->model(), nullptr, this, nullptr);
    disconnect(globalData(), nullptr, this, nullptr);
    disconnect(m_scheduler.get(), nullptr, this, nullptr);
    // A row going with its upload must not hand the slot to one that would start sending now.
    m_scheduler->hold();
    // Clearing the tree here, while the scheduler is held and the signals are cut, destroys the
    // rows and their SDK clients before the ui object goes.
    ui->DeviceTreeWidget->clear();
}

TDeviceTreeWidget* TMainWindow::deviceTree() const
{
    return ui->DeviceTreeWidget;
}

event_base* TMainWindow::eventBase() const
{
    return m_pump->eventBase();
}

void TMainWindow::closeEvent(QCloseEvent* event)
{
    // Only uploads that are sending right now count; rows that are merely waiting do not trigger
    // the question.
    const int working = m_scheduler->working();
    if (working > 0) {
        const QString text =
            QStringLiteral("%1 device(s) are still being upgraded. Closing now aborts their uploads and leaves "
                           "them unverified.\n\nClose anyway?")
                .arg(working);
        if (QMessageBox::question(this, QStringLiteral("Process Running"), text, QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes) {
            // Ignoring the event keeps the window and the run alive.
            event->ignore();
            return;
        }
        // Every row ends with what it got to, as a record of the run would show it; an upload
        // aborted here must not hand its slot to a device that is still waiting.
        m_scheduler->hold();
        if (m_rollout)
            m_rollout->stop(QStringLiteral("Not started - the program was closed"));
        for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i)
            ui->DeviceTreeWidget->deviceItem(i)->ctx->abortRun(QStringLiteral("the program was closed"));
        // The rows' last lines and the run's end reach the journal before the program goes: this
        // run ended, it is not one to resume.
        for (int pass = 0; pass < 3 && m_rollout && m_journal && m_journal->isOpen(); ++pass)
            QCoreApplication::sendPostedEvents(m_rollout);
    }
    m_pump->stop();
    QMainWindow::closeEvent(event);
}

// --- enabling rules ---------------------------------------------------------------

bool TMainWindow::runLocked() const
{
    // A run counts as locked only while the scheduler has uploads working, not for the whole time
    // a process is running.
    return m_scheduler->working() > 0;
}

// Why "Start Process" is off, for its tool tip; empty when it may be pressed.
QString TMainWindow::startBlocker() const
{
    // An empty catalogue leaves no entry selected at all (-1), which is no family either.
    if (ui->FilterComboBox->currentIndex() <= 0)
        return QStringLiteral("Choose a device family first.");
    const QString file = ui->FwFileLineEdit->text();
    if (file.isEmpty())
        return QStringLiteral("Choose a firmware image or a configuration file first.");
    // An .xml file is a configuration file, which carries no version to verify, so only firmware
    // images need a typed version.
    if (!file.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive) && ui->FwVerLineEdit->text().isEmpty())
        return QStringLiteral("Type the version the firmware image carries: each device is checked for it "
                              "after the upgrade.");
    if (globalData()->processRunning())
        return QStringLiteral("A process is running.");
    if (m_searchRunning)
        return QStringLiteral("A search is running.");
    // An image still arriving is not a firmware file yet.
    if (m_firmwareStorage.isDownloading())
        return QStringLiteral("The firmware image is still downloading.");
    return QString();
}

void TMainWindow::updateStartButton()
{
    const QString blocker = startBlocker();
    ui->StartPushButton->setEnabled(blocker.isEmpty());
    ui->StartPushButton->setToolTip(blocker);
}

void TMainWindow::updateDownloadButton()
{
    // Downloading needs the download source selected, a real family (index above 0), no download
    // already running and no run in progress.
    ui->DownloadFwPushButton->setEnabled(ui->DownloadFwRadioButton->isChecked() &&
                                         ui->FilterComboBox->currentIndex() > 0 && !m_firmwareStorage.isDownloading() &&
                                         !runLocked());
}

void TMainWindow::updateClearListButton()
{
    // The list cannot be cleared during a process or a run, because rows going away would take
    // their running clients with them.
    ui->ClearDeviceListPushButton->setEnabled(ui->DeviceTreeWidget->topLevelItemCount() > 0 &&
                                              !globalData()->processRunning() && !runLocked());
}

void TMainWindow::updateListButtons()
{
    // Reload, Close and Edit all need a list file name in the shared state; an empty name disables
    // all three.
    const bool enabled =
        ui->LoadListRadioButton->isChecked() && !globalData()->listFilename().isEmpty() && !runLocked();
    ui->ReloadListPushButton->setEnabled(enabled);
    ui->CloseListPushButton->setEnabled(enabled);
    ui->EditListPushButton->setEnabled(enabled);
}

void TMainWindow::updateSearchButton()
{
    ui->UdpSearchPushButton->setEnabled(ui->UdpSearchRadioButton->isChecked() && !m_searchRunning && !runLocked());
}

// While a run is under way nothing may change what it sends, what it expects, or its rows.
void TMainWindow::updateRunLock()
{
    const bool free = !runLocked();
    // The radio buttons and their push buttons are locked together, so changing the source cannot
    // re-enable a button that belongs to the other source.
    ui->LoadListRadioButton->setEnabled(free);
    ui->UdpSearchRadioButton->setEnabled(free);
    ui->OpenListPushButton->setEnabled(free && ui->LoadListRadioButton->isChecked());
    updateListButtons();
    updateSearchButton();
    updateClearListButton();
    ui->FilterComboBox->setEnabled(free);
    ui->ApplyFilterPushButton->setEnabled(free);
    ui->ClearFilterPushButton->setEnabled(free);
    ui->LocalFwRadioButton->setEnabled(free);
    ui->DownloadFwRadioButton->setEnabled(free);
    ui->OpenFwPushButton->setEnabled(free && ui->LocalFwRadioButton->isChecked());
    updateDownloadButton();
    ui->ClearFwPushButton->setEnabled(free);
    ui->FwFileLineEdit->setEnabled(free);
    ui->FwVerLineEdit->setEnabled(free);
    ui->actionDataDir->setEnabled(free);
    // A report can be saved only after a run has filled m_runRows, and only when no run is in
    // progress.
    ui->actionSaveRunReport->setEnabled(free && !m_runRows.isEmpty());
    // The progress bar is visible exactly while the run is locked.
    m_runProgress->setVisible(!free);
    updateStartButton();
}

bool TMainWindow::saveRunReport(const QString& AFilename)
{
    QList<TRunReport::TRow> rows;
    for (const QPointer<TDeviceItemCtx>& ctx : m_runRows) {
        // QPointer becomes null for rows deleted since the run, for example after a cleared list,
        // so the report holds only rows that still exist.
        if (ctx)
            rows.append(TRunReport::rowOf(*ctx));
    }
    return TRunReport::write(AFilename, rows);
}

void TMainWindow::on_actionSaveRunReport_triggered()
{
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save Run Report"),
                                     globalData()->dataDir() + QDir::separator() + QStringLiteral("run-report.csv"),
                                     QStringLiteral("CSV (*.csv);;JSON (*.json)"));
    if (path.isEmpty())
        return;
    // A cancelled dialog returns early and stays silent; only a failed write shows a warning.
    if (!saveRunReport(path))
        QMessageBox::warning(this, QStringLiteral("Save Run Report"),
                             QStringLiteral("The report could not be written to ") + QDir::toNativeSeparators(path));
}

// What Start would do now, row by row, by the rule Start itself follows; nothing is sent.
void TMainWindow::on_actionCheckDevices_triggered()
{
    QList<TCheckDevicesDialog::TEntry> entries;
    const int family = globalData()->currentFilter();
    for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i) {
        // deviceItem(i) and its ctx are used without a null check, so every top-level item is
        // expected to be a TDeviceItem with a device.
        const TDeviceItem* row = ui->DeviceTreeWidget->deviceItem(i);
        const zlmapi::TUdpsDevice* device = row->ctx->device;
        // deviceIndex returns 0 for a model that is not in the catalogue, in which case the Family
        // column stays empty.
        const int index = globalData()->deviceIndex(device->deviceType);
        // Tree columns 2, 1 and 3 give the address, name and version. The verdict uses the same
        // status, family, hidden and ticked inputs that Start checks.
        entries.append({row->text(2), row->text(1), row->text(3),
                        index > 0 ? globalData()->deviceDescription(index) : QString(),
                        TRunPlan::verdictOfRow(row->ctx->status(), device->deviceType, family, row->isHidden(),
                                               row->checkState(0) == Qt::Checked)});
    }
    QString plan;
    const QString blocker = startBlocker();
    // The plan sentence follows startBlocker: it gives the blocking reason if there is one,
    // otherwise the configuration file or the firmware with its version.
    if (!blocker.isEmpty())
        plan = QStringLiteral("Start Process is not available yet: ") + blocker;
    else if (globalData()->firmwareIsSetup())
        plan = QStringLiteral("Configuration: ") + globalData()->firmwareFilename();
    else
        plan = QStringLiteral("Firmware: %1, version %2")
                   .arg(globalData()->firmwareFilename(), globalData()->firmwareVersion());
    (new TCheckDevicesDialog(entries, plan, this))->open();
}

void TMainWindow::on_UploadsAtOnceSpinBox_valueChanged(int AValue)
{
    globalData()->setUploadsAtOnce(AValue);
    // The limit is read back from the shared state instead of being taken from AValue, so the
    // scheduler and the stored setting cannot disagree.
    m_scheduler->setLimit(globalData()->uploadsAtOnce());
}

void TMainWindow::busyChanged(bool busy)
{
    setCursor(busy ? Qt::WaitCursor : Qt::ArrowCursor);
}

void TMainWindow::listFilenameEdit(QString AValue)
{
    updateListButtons();
    setWindowTitle(AValue.isEmpty() ? m_baseTitle : m_baseTitle + QStringLiteral(" - ") + AValue);
    // Any change of list file, including closing it, empties the tree, so the rows always belong
    // to the file named in the title.
    ui->DeviceTreeWidget->clear();
}

void TMainWindow::on_LoadListRadioButton_toggled(bool checked)
{
    updateListButtons();
    // Open List follows the radio button but stays off during a run, matching updateRunLock.
    ui->OpenListPushButton->setEnabled(checked && !runLocked());
}

void TMainWindow::on_DownloadFwRadioButton_toggled(bool)
{
    updateDownloadButton();
}

void TMainWindow::on_FwFileLineEdit_textChanged(QString)
{
    updateStartButton();
}

// --- firmware source --------------------------------------------------------------

void TMainWindow::on_OpenFwPushButton_clicked()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Choose Firmware or Configuration"), globalData()->dataDir(),
                                     QStringLiteral("Firmware (*.zlm *.zld);; Configuration (*.xml);;All Files (*.*)"));
    if (path.isEmpty())
        return;
    globalData()->setFirmwareFilename(path);
    // The previous version is cleared first, so a file whose name carries no version leaves the
    // field empty instead of keeping a stale one.
    globalData()->clearFirmwareVersion();
    // Images named as the storage names them carry their version; the operator may change it.
    if (!globalData()->firmwareIsSetup()) {
        const QString version = versionFromFileName(path);
        if (!version.isEmpty())
            globalData()->setFirmwareVersion(version);
    }
}

void TMainWindow::on_OpenFwDirPushButton_clicked()
{
    const QString file = globalData()->firmwareFilename();
    // The folder of the current firmware file is opened, or the data folder when no file is
    // chosen.
    const QString folder = file.isEmpty() ? globalData()->dataDir() : QFileInfo(file).absolutePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void TMainWindow::on_DownloadFwPushButton_clicked()
{
    m_firmwareStorage.fetchLatestFirmware(globalData()->firmwareJavascriptUrl());
}

void TMainWindow::showDownloadError(const QString& AMessage)
{
    // With a null parent, the box is not tied to this window.
    QMessageBox::critical(nullptr, QStringLiteral("Error"), AMessage, QMessageBox::Ok);
}

void TMainWindow::on_actionDataDir_triggered()
{
    QFileDialog dialog(this);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setDirectory(globalData()->dataDir());
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The folder picked, not the one the dialog was showing when Choose was pressed.
    const QString chosen = dialog.selectedFiles().value(0);
    // If nothing was selected, the folder the dialog shows is used; either way the path stored is
    // absolute.
    globalData()->setDataDir(QDir(chosen.isEmpty() ? dialog.directory().absolutePath() : chosen).absolutePath());
}

// --- device list --------------------------------------------------------------------

void TMainWindow::on_OpenListPushButton_clicked()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Choose Device List"), globalData()->dataDir(),
                                     QStringLiteral("Text Files (*.txt);;All Files (*.*)"));
    if (path.isEmpty())
        return;
    globalData()->setListFilename(path);
    loadList(path);
}

void TMainWindow::on_actionOpen_triggered()
{
    if (runLocked()) {
        QMessageBox::information(this, QStringLiteral("Information"),
                                 QStringLiteral("Operation is not allowed while devices are being upgraded."),
                                 QMessageBox::Ok);
        return;
    }
    if (!ui->OpenListPushButton->isEnabled()) {
        QMessageBox::information(
            this, QStringLiteral("Information"),
            QStringLiteral("Operation is not allowed. Select 'Load List from File' and try it again."),
            QMessageBox::Ok);
        return;
    }
    on_OpenListPushButton_clicked();
}

void TMainWindow::on_ReloadListPushButton_clicked()
{
    ui->DeviceTreeWidget->clear();
    loadList(globalData()->listFilename());
}

void TMainWindow::on_EditListPushButton_clicked()
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(globalData()->listFilename()));
}

void TMainWindow::loadList(const QString& AFilename)
{
    QFile file(AFilename);
    // An unreadable file returns silently, leaving the tree and the loaded count as they were.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    m_loadedCount = 0;
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        // Lines the parser rejects are skipped and not counted, so m_loadedCount counts devices,
        // not lines.
        const std::optional<TDeviceListLine::TDevice> device = TDeviceListLine::parse(stream.readLine());
        if (!device)
            continue;
        ui->DeviceTreeWidget->addDevice(device->host, device->port, device->userName, device->password);
        ++m_loadedCount;
    }
    // addDevice only queues each device, and the rows report their state later; this message is
    // replaced by composeStatusLine as they arrive.
    statusBar()->showMessage(QStringLiteral("Loading devices..."));
}

bool TMainWindow::saveList(const QString& AFilename)
{
    // QSaveFile writes to a temporary file; the target is replaced only by commit(), and an
    // uncommitted file is discarded.
    QSaveFile file(AFilename);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    bool credentials = false;
    for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i) {
        TDeviceItem* row = ui->DeviceTreeWidget->deviceItem(i);
        // Only rows that are visible and ticked are written, so the saved list is the set Start
        // would process.
        if (row->isHidden() || row->checkState(0) != Qt::Checked)
            continue;
        const TDeviceItemCtx* ctx = row->ctx;
        // A single row with a user name or a password is enough to restrict the whole file to its
        // owner.
        credentials = credentials || !ctx->userName.isEmpty() || !ctx->password.isEmpty();
        // Credentials written as they are would lose the row at the next load when they hold
        // "@", "/", "#", "?", "%" or a line break.
        stream << TDeviceListLine::format({QString::fromStdString(ctx->device->address), ctx->device->httpPort,
                                           ctx->userName, ctx->password})
               << '\n';
    }
    stream.flush();
    // Passwords are for the owner's eyes only, as in any credentials file.
    if (credentials && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // With the permissions not set, the file is dropped, so credentials are never left
        // readable by others.
        file.cancelWriting();
        return false;
    }
    // A stream error skips commit(), so a partly written file never replaces an existing list.
    return stream.status() == QTextStream::Ok && file.commit();
}

void TMainWindow::on_actionSaveAs_triggered()
{
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save Device List"),
                                     globalData()->dataDir() + QDir::separator() + QStringLiteral("unknown.txt"),
                                     QStringLiteral("Text Files (*.txt);;All Files (*.*)"));
    if (path.isEmpty())
        return;
    saveList(path);
}

// --- filters ------------------------------------------------------------------------

void TMainWindow::applyFilter()
{
    const int family = globalData()->currentFilter();
    for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i) {
        TDeviceItem* row = ui->DeviceTreeWidget->deviceItem(i);
        const int type = row->ctx->device->deviceType;
        // A row is hidden only if both the selected family and its own type are non-zero and
        // differ. Family 0 shows every row, and a row of type 0 is shown under every family.
        row->setRowHidden(family != 0 && type != 0 && family != type);
        // The version filter is applied to every row after the family decision, whether that row
        // is hidden or not.
        row->applyVersionFilter();
    }
}

void TMainWindow::on_ApplyFilterPushButton_clicked()
{
    applyFilter();
}

void TMainWindow::on_ClearFilterPushButton_clicked()
{
    // The family goes first, while the old version filter still holds.
    ui->FilterComboBox->setCurrentIndex(0);
}

void TMainWindow::on_FilterComboBox_currentIndexChanged(int index)
{
    updateDownloadButton();
    applyFilter();
    updateStartButton();
    // A downloaded image belongs to the previous family.
    if (ui->DownloadFwRadioButton->isChecked())
        ui->ClearFwPushButton->click();
    if (ui->DeviceTreeWidget->topLevelItemCount() > 0)
        composeStatusLine(hiddenRowCount());
    Q_UNUSED(index);
}

void TMainWindow::on_DeviceTreeWidget_doubleClicked(QModelIndex index)
{
    if (runLocked())
        return;
    // index.row() is a top-level row here because the tree is flat; a null item returns early.
    auto* row = static_cast<TDeviceItem*>(ui->DeviceTreeWidget->topLevelItem(index.row()));
    if (!row)
        return;
    // An unknown model gives index 0, the no-family entry, which shows every row.
    ui->FilterComboBox->setCurrentIndex(globalData()->deviceIndex(row->ctx->device->deviceType));
}

unsigned TMainWindow::hiddenRowCount() const
{
    unsigned hidden = 0;
    for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i) {
        if (ui->DeviceTreeWidget->topLevelItem(i)->isHidden())
            ++hidden;
    }
    return hidden;
}

void TMainWindow::composeStatusLine(unsigned AHidden)
{
    const unsigned rows = unsigned(ui->DeviceTreeWidget->topLevelItemCount());
    // The failure count is rebuilt from the rows on each call, so removed rows do not leave stale
    // counts.
    m_failedSearchCount = 0;
    for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i) {
        if (ui->DeviceTreeWidget->deviceItem(i)->ctx->status() == TDeviceItemCtx::stSearchFailed)
            ++m_failedSearchCount;
    }
    if (ui->LoadListRadioButton->isChecked()) {
        // For example, 10 rows with 2 failed searches and 3 hidden give 8 supported and 5
        // displayed. The subtraction is clamped at 0 so an unsigned value never wraps.
        const unsigned supported = rows - m_failedSearchCount;
        statusBar()->showMessage(formatted(
            "Loading devices... %u supported device(s) from all %u loaded, %u device(s) filtered and displayed",
            supported, m_loadedCount, supported >= AHidden ? supported - AHidden : 0u));
    } else {
        // A negative count from the SDK is shown as 0 found.
        const int found = m_udps->GetCount();
        statusBar()->showMessage(formatted(
            "Searching devices... %u supported device(s) from all %u found, %u device(s) filtered and displayed", rows,
            unsigned(found > 0 ? found : 0), rows >= AHidden ? rows - AHidden : 0u));
    }
}

// --- UDP search ---------------------------------------------------------------------

void TMainWindow::on_UdpSearchPushButton_clicked()
{
    // Only a start result of 0 marks the search as running; otherwise no flag is set and Start
    // stays as it was.
    if (m_udps->Search() == 0) {
        m_searchRunning = true;
        updateStartButton();
    }
}

void TMainWindow::OnSearchStart(zlmapi::TSdkSimpleEventArgs*)
{
    // A new search replaces the previous result, so the tree is emptied as soon as the SDK reports
    // the start.
    ui->DeviceTreeWidget->clear();
    ui->UdpSearchPushButton->setEnabled(false);
    setCursor(Qt::WaitCursor);
    statusBar()->showMessage(QStringLiteral("Searching devices..."));
}

void TMainWindow::OnSearchDone(zlmapi::TSdkSimpleEventArgs*)
{
    unsigned hidden = 0;
    const int count = m_udps->GetCount();
    for (int i = 0; i < count; ++i) {
        auto record = std::make_unique<zlmapi::TUdpsDevice>();
        // The unique_ptr frees records that fail to read or belong to an unknown family; release()
        // hands a record to the tree only when a row is made.
        if (m_udps->GetDevice(i, record.get()) != 0)
            continue;
        // The extension is folded into the type before the catalogue lookup. For example, type 35
        // with extension 2 becomes 20035.
        record->deviceType += 10000 * record->typeExtension;
        if (globalData()->deviceIndex(record->deviceType) == 0)
            continue;
        TDeviceItem* row = ui->DeviceTreeWidget->addFoundDevice(record.release());
        if (row->isHidden())
            ++hidden;
    }
    // Only now may Start and another search be pressed again; rows hidden by the current family
    // are passed on for the status line.
    m_searchRunning = false;
    updateSearchButton();
    updateStartButton();
    setCursor(Qt::ArrowCursor);
    composeStatusLine(hidden);
}

void TMainWindow::OnError(zlmapi::TSdkErrorEventArgs*)
{
    // An SDK error also ends the search, so the buttons and cursor are released even though no
    // result will arrive.
    m_searchRunning = false;
    updateSearchButton();
    updateStartButton();
    setCursor(Qt::ArrowCursor);
}

// --- processing ---------------------------------------------------------------------

void TMainWindow::on_StartPushButton_clicked()
{
    // One set of inputs for the whole run, whatever the fields show later.
    const TDeviceItemCtx::TRunInputs inputs = TDeviceItemCtx::TRunInputs::fromGlobalData();
    QList<TDeviceItemCtx*> devices;
    for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i) {
        TDeviceItem* row = ui->DeviceTreeWidget->deviceItem(i);
        // A row still busy from an earlier run keeps that run.
        if (row->isHidden() || row->checkState(0) == Qt::Unchecked || row->ctx->isBusy())
            continue;
        devices.append(row->ctx);
    }
    // Without devices, no journal is written and nothing starts.
    if (devices.isEmpty())
        return;
    TRunJournal::THeader header;
    header.face = QStringLiteral("window");
    header.family = globalData()->currentFilter();
    header.canary = ui->CanarySpinBox->value();
    header.haltAfter = ui->HaltAfterSpinBox->value();
    if (ui->LoadListRadioButton->isChecked() && !globalData()->listFilename().isEmpty())
        header.listFile = QFileInfo(globalData()->listFilename()).absoluteFilePath();
    // The header takes the run inputs and the device list, so a resume can rebuild exactly this
    // run.
    header.takeRun(inputs, devices);
    auto journal = std::make_unique<TRunJournal>();
    QString error;
    // Without its journal a run could not be resumed after a crash: it does not start.
    if (!journal->create(TRunJournal::directory(globalData()->dataDir()), header, &error)) {
        QMessageBox::warning(this, QStringLiteral("Run Journal"), error + QStringLiteral("\n\nNothing was sent."));
        return;
    }
    // A fresh run has no resume entries: every device starts from the beginning.
    startRun(devices, inputs, {header.canary, header.haltAfter}, {}, std::move(journal));
}

void TMainWindow::startRun(const QList<TDeviceItemCtx*>& ADevices, const TDeviceItemCtx::TRunInputs& AInputs,
                           TRollout::TOptions AOptions, const QHash<TDeviceItemCtx*, TRollout::TResume>& AResume,
                           std::unique_ptr<TRunJournal> AJournal)
{
    // The previous rollout is deleted before the new journal replaces the old one, so it cannot
    // keep writing to a freed journal.
    delete m_rollout;
    m_journal = std::move(AJournal);
    m_runRows.clear();
    m_runSettled.clear();
    m_runDone = 0;
    m_runFailed = 0;
    for (TDeviceItemCtx* ctx : ADevices) {
        m_runRows.append(ctx);
        // Every run member starts as unsettled; noteSettled changes each one once at most.
        m_runSettled.insert(ctx, false);
    }
    m_processedCount = unsigned(ADevices.size());
    m_rollout = new TRollout(ADevices, AInputs, AOptions, m_journal.get(), this);
    m_rollout->setResume(AResume);
    // The rollout starts before the settled check, because starting can fail rows or leave them
    // out at once.
    m_rollout->start();
    // Rows that failed before sending anything, or were left out, have settled already.
    for (TDeviceItemCtx* ctx : ADevices)
        noteSettled(ctx);
    m_runProgress->setMaximum(int(m_processedCount));
    showRunProgress();
    // Set after start(), so the bar appears only if uploads are actually working.
    m_runProgress->setVisible(runLocked());
    statusBar()->showMessage(formatted("Processing %u device(s)...", m_processedCount));
    // Rows that settled at once do not report again: show the outcome now.
    if (!globalData()->processRunning())
        settleIfDone();
}

void TMainWindow::showRunProgress()
{
    m_runProgress->setValue(m_runDone);
    // For example, 5 devices with 3 verified and 1 failed show "4 / 5 done, 1 failed".
    m_runProgress->setFormat(
        QStringLiteral("%1 / %2 done, %3 failed").arg(m_runDone).arg(m_runProgress->maximum()).arg(m_runFailed));
}

// Counts a device of the last run once, when it first reaches a final status.
void TMainWindow::noteSettled(const TDeviceItemCtx* ACtx)
{
    auto member = m_runSettled.find(ACtx);
    // Rows outside the last run, rows already counted, and rows not yet final are ignored, so
    // repeated final reports count once.
    if (member == m_runSettled.end() || member.value() || !TDeviceItemCtx::isFinal(ACtx->status()))
        return;
    member.value() = true;
    ++m_runDone;
    // Any final status other than stVerified counts as a failure.
    m_runFailed += ACtx->status() != TDeviceItemCtx::stVerified;
    showRunProgress();
}

void TMainWindow::statusChanged(QTreeWidgetItem* AItem)
{
    const TDeviceItemCtx* ctx = static_cast<TDeviceItem*>(AItem)->ctx;
    noteSettled(ctx);
    // A final status may end the run; any other status marks a process as running and locks Start.
    if (TDeviceItemCtx::isFinal(ctx->status())) {
        settleIfDone();
    } else {
        globalData()->setProcessRunning(true);
        setCursor(Qt::WaitCursor);
        updateStartButton();
    }
    updateClearListButton();
}

// Ends the busy state once every visible, ticked row has settled, and shows the outcome.
void TMainWindow::settleIfDone()
{
    TRunTally tally;
    for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i) {
        const TDeviceItem* row = ui->DeviceTreeWidget->deviceItem(i);
        // Only visible, ticked rows take part in the settled decision; the hidden flag is passed
        // separately for the search status line.
        tally.add(row->ctx->status(), !row->isHidden() && row->checkState(0) == Qt::Checked, row->isHidden());
        // The first row still running decides it: the rest need not be looked at.
        if (!tally.allSettled())
            return;
    }
    globalData()->setProcessRunning(false);
    setCursor(Qt::ArrowCursor);
    updateStartButton();
    // When the rows show only search results and no run outcome, the search status line is
    // restored instead of a run summary.
    if (tally.searchOnly()) {
        composeStatusLine(tally.hidden());
    } else {
        QString summary =
            formatted("Processing %u device(s)... finished, failed %u device(s)", m_processedCount, tally.failed());
        // Devices a canary or too many failures kept out are no failures, but they were not upgraded.
        if (m_rollout && !m_rollout->note().isEmpty())
            summary += QStringLiteral("; ") + m_rollout->note();
        statusBar()->showMessage(summary);
    }
}

// --- resume and history ----------------------------------------------------------------

void TMainWindow::offerResume()
{
    // Without an unfinished journal, or with one that cannot be read, the function returns with no
    // message.
    const QString path = TRunJournal::unfinished(TRunJournal::directory(globalData()->dataDir()));
    if (path.isEmpty())
        return;
    const std::optional<TRunJournal::TContent> content = TRunJournal::read(path);
    if (!content)
        return;
    const TRunJournal::THeader& header = content->header;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Resume Run"),
                    QStringLiteral("The run %1 of %2 device(s), started %3 UTC, did not end: the program was stopped "
                                   "while it ran.\n\nFile: %4\nVersion: %5\n\nResume it? Devices that succeeded are "
                                   "not sent anything again; devices that may have taken the upload are read back "
                                   "first.")
                        .arg(header.runId)
                        .arg(header.devices.size())
                        .arg(header.started.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                             QDir::toNativeSeparators(header.file),
                             header.setup ? QStringLiteral("(configuration)") : header.version),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("ResumeRunBox"));
    // Yes resumes, No ("Later") leaves the journal unfinished so it is found again next time, and
    // Discard abandons it.
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Discard);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Resume"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Later"));
    box.setDefaultButton(QMessageBox::Yes);
    const int answer = box.exec();
    if (answer == QMessageBox::Yes) {
        resumeRun(path);
    } else if (answer == QMessageBox::Discard) {
        // Not offered again; the journal stays for the history.
        TRunJournal journal;
        // If the journal cannot be reopened, it is not abandoned and stays unfinished.
        if (journal.reopen(path))
            journal.abandon();
    }
}

bool TMainWindow::resumeRun(const QString& AJournal)
{
    QString error;
    const std::optional<TRunJournal::TContent> content = TRunJournal::read(AJournal, &error);
    const auto refuse = [this](const QString& AText) {
        QMessageBox::warning(this, QStringLiteral("Resume Run"), AText);
        return false;
    };
    if (!content)
        return refuse(error);
    // A resume would replace the rows of a running process or search, so it is refused.
    if (globalData()->processRunning() || m_searchRunning)
        return refuse(QStringLiteral("A process is running."));
    const TRunJournal::THeader& header = content->header;
    // A non-empty text means the image recorded in the header differs from the one now on disk;
    // the text is shown as the refusal reason.
    const QString changed = TRunJournal::imageChange(header);
    if (!changed.isEmpty())
        return refuse(changed);
    // header.family holds a model type; deviceIndex turns it into the combo box index, and 0 means
    // the catalogue no longer knows it.
    const int family = globalData()->deviceIndex(header.family);
    if (family == 0)
        return refuse(QStringLiteral("The family of the run %1 (model %2) is not in the catalogue any more.")
                          .arg(header.runId)
                          .arg(header.family));
    // The journal holds no credentials: they come from the list file the run was made from.
    const QHash<QString, TDeviceListLine::TDevice> credentials = TDeviceListLine::readByDevice(header.listFile);
    // The window shows what the run sends, and every device of it.
    ui->FilterComboBox->setCurrentIndex(family);
    globalData()->setFilterVersion(QString());
    ui->LocalFwRadioButton->setChecked(true);
    globalData()->setFirmwareFilename(header.file);
    globalData()->setFirmwareVersion(header.version);
    ui->DeviceTreeWidget->clear();
    m_loadedCount = 0;
    for (const QString& name : header.devices) {
        const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
        // A device missing from the list file, or an empty or unreadable list file, gives empty
        // credentials.
        const TDeviceListLine::TDevice device = credentials.value(name);
        ui->DeviceTreeWidget->addDevice(name.left(colon), name.mid(colon + 1).toInt(), device.userName,
                                        device.password);
        ++m_loadedCount;
    }
    statusBar()->showMessage(QStringLiteral("Loading devices..."));
    m_resumePath = AJournal;
    // The timer is created once and reused by later resumes.
    if (!m_resumeWait) {
        m_resumeWait = new QTimer(this);
        m_resumeWait->setInterval(100);
        connect(m_resumeWait, &QTimer::timeout, this, &TMainWindow::startResumedRun);
    }
    // Rows are read asynchronously, so startResumedRun polls every 100 ms until each row has
    // reached a final status.
    m_resumeWait->start();
    return true;
}

// Once every device of the run has been read, each goes on as the journal left it.
void TMainWindow::startResumedRun()
{
    QList<TDeviceItemCtx*> devices;
    for (int i = 0; i < ui->DeviceTreeWidget->topLevelItemCount(); ++i) {
        TDeviceItemCtx* ctx = ui->DeviceTreeWidget->deviceItem(i)->ctx;
        // A row still being read ends this poll; the timer calls again.
        if (!TDeviceItemCtx::isFinal(ctx->status()))
            return;
        devices.append(ctx);
    }
    m_resumeWait->stop();
    // The path is taken and cleared, so a later timeout cannot resume the same journal a second
    // time.
    const QString path = std::exchange(m_resumePath, QString());
    QString error;
    const std::optional<TRunJournal::TContent> content = TRunJournal::read(path, &error);
    auto journal = std::make_unique<TRunJournal>();
    // The journal is read again here, because its content is needed for the resume plan and
    // reopen() appends to the same file.
    if (!content || !journal->reopen(path, &error)) {
        QMessageBox::warning(this, QStringLiteral("Resume Run"), error);
        return;
    }
    // The resume is recorded in the journal before the rollout writes anything new to it.
    journal->recordResume();
    const TRollout::TResumePlan plan = TRollout::resumePlan(*content, devices);
    // The inputs and options come from the journal header, not from the fields, so the resumed run
    // sends what the original run sent.
    startRun(devices, TRollout::resumeInputs(content->header), {content->header.canary, content->header.haltAfter},
             plan.devices, std::move(journal));
}

void TMainWindow::deviceTreeMenu(const QPoint& APosition)
{
    // itemAt returns null outside any row, and then no menu is shown.
    auto* row = static_cast<TDeviceItem*>(ui->DeviceTreeWidget->itemAt(APosition));
    if (!row)
        return;
    QMenu menu(this);
    QAction* history = menu.addAction(QStringLiteral("History..."));
    history->setObjectName(QStringLiteral("actionHistory"));
    // The QPointer turns null if the row's context is destroyed while the menu is open, and then
    // the action does nothing.
    const QPointer<TDeviceItemCtx> ctx = row->ctx;
    connect(history, &QAction::triggered, this, [this, ctx]() {
        if (ctx)
            showHistory(ctx);
    });
    // exec() blocks until the menu closes; the position is mapped from viewport to screen
    // coordinates.
    menu.exec(ui->DeviceTreeWidget->viewport()->mapToGlobal(APosition));
}

void TMainWindow::showHistory(const TDeviceItemCtx* ACtx)
{
    const QString host = QString::fromStdString(ACtx->device->address);
    const int port = ACtx->device->httpPort;
    // History is collected from every journal in the run journal folder, matched by host and port.
    const QList<TRunJournal::TEntry> entries =
        TRunJournal::history(TRunJournal::directory(globalData()->dataDir()), host, port);
    auto* dialog = new THistoryDialog(TRunJournal::deviceName(*ACtx), entries, this);
    // show() makes the dialog non-modal, and it frees itself on close.
    dialog->show();
}

// --- About and debug views ----------------------------------------------------------

void TMainWindow::on_actionAbout_triggered()
{
    const QString text =
        formatted("<b>Zlm-Zevuroda %s</b><br>Build: ", utf8(QCoreApplication::applicationVersion()).constData()) +
        QStringLiteral(__DATE__ ", " __TIME__) + QStringLiteral("<br><br>") +
        QStringLiteral("Published by the Zelmora device tools team.<br>"
                       "Questions and reports: support@zelmora.invalid");
    QMessageBox::about(this, QStringLiteral("About"), text);
}

void TMainWindow::on_actionDebugGlobalData_triggered()
{
    TGlobalData* data = globalData();
    const int family = data->currentFilter();
    // Each line is formatted separately and the pieces are joined. Booleans and the family are
    // printed as unsigned numbers.
    const QString text =
        formatted("<b>dataDir:</b> %s<br>", utf8(data->dataDir()).constData()) +
        formatted("<b>dataDirExists:</b> %u<br>", unsigned(data->dataDirExists())) +
        formatted("<b>processRunning:</b> %u<br>", unsigned(data->processRunning())) +
        formatted("<b>firmwareFilename:</b> %s<br>", utf8(data->firmwareFilename()).constData()) +
        formatted("<b>firmwareVersion:</b> %s<br>", utf8(data->firmwareVersion()).constData()) +
        formatted("<b>filterVersion:</b> %s<br>", utf8(data->filterVersion()).constData()) +
        formatted("<b>listFilename:</b> %s<br>", utf8(data->listFilename()).constData()) +
        formatted("<b>currentFilter:</b> %u<br>", unsigned(family)) +
        formatted("<b>deviceDescription:</b> %s<br>",
                  utf8(data->deviceDescription(data->deviceIndex(family))).constData()) +
        formatted("<b>firmwareJavascriptUrl:</b> %s<br>", utf8(data->firmwareJavascriptUrl()).constData()) +
        formatted("<b>upgradePostUrl:</b> %s<br>", utf8(data->upgradePostUrl()).constData());
    QMessageBox::information(nullptr, QStringLiteral("Variable globalData"), text, QMessageBox::Ok);
}

void TMainWindow::on_actionCurrentDeviceItem_triggered()
{
    // Without a current row, nothing is shown.
    auto* row = static_cast<TDeviceItem*>(ui->DeviceTreeWidget->currentItem());
    if (!row)
        return;
    const TDeviceItemCtx* ctx = row->ctx;
    const QString text = formatted("<b>userName:</b> %s<br>", utf8(ctx->userName).constData()) +
                         formatted("<b>password:</b> %s<br>", utf8(ctx->password).constData()) +
                         formatted("<b>DevType:</b> %u<br>", unsigned(ctx->device->deviceType)) +
                         formatted("<b>Status:</b> %u<br>", unsigned(ctx->status()));
    // The box title is taken from tree column 3 of the current row.
    QMessageBox::information(nullptr, QStringLiteral("Device: ") + row->text(3), text, QMessageBox::Ok);
}
