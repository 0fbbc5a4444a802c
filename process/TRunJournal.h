#pragma once

#include "TDeviceItemCtx.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QTimer;

// A run's journal: one JSON object per line in the data directory's "journal" folder, one file per
// run, readable by its owner only. The first line says what the run sends and to which devices;
// then every device's state changes follow as they happen, and a last line marks the end. Each
// line is handed to the system as it is written, so a crash of the program loses at most the line
// being written; reading ignores a torn last line. No credentials are ever written.
class TRunJournal
{
public:
    struct THeader
    {
        QString runId;
        QString face; // "window" or "command"
        QString file;
        QString sha256;
        QString version;
        bool setup = false;
        QString uploadUrl;
        int family = 0; // model number
        int canary = 0;
        int haltAfter = 0;
        QString listFile;    // where the credentials are, if anywhere
        QStringList devices; // "address:port", in run order
        QDateTime started;

        // What the run sends, and its devices in run order.
        void takeRun(const TDeviceItemCtx::TRunInputs& AInputs, const QList<TDeviceItemCtx*>& ADevices);
    };

    struct TEntry
    {
        QString runId;
        QDateTime time;
        QString device;
        QString event; // "status", "upload" (the upload is about to be sent), "resume" or "end"
        QString state; // the status, for example "uploading" or "verified"
        QString process;
        QString processState;
        QString version;
    };

    struct TContent
    {
        QString path;
        THeader header;
        QList<TEntry> entries;
        bool ended = false;
    };

    TRunJournal();
    ~TRunJournal();

    // The folder the journals of a data directory go to.
    static QString directory(const QString& ADataDir);
    // A new journal for a run; false (and no journal) when it cannot be written.
    bool create(const QString& ADirectory, THeader AHeader, QString* AError = nullptr);
    // Goes on writing an unfinished journal, for a resumed run.
    bool reopen(const QString& APath, QString* AError = nullptr);
    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_path; }
    const QString& runId() const { return m_runId; }

    void recordStatus(const TDeviceItemCtx& ACtx);
    void recordUpload(const TDeviceItemCtx& ACtx);
    void recordResume();
    // The run has ended; the journal is complete and closed.
    void finish(int AProcessed, int AFailed, int ANotStarted);
    // An interrupted run that will not be resumed: closed as ended, kept for the history.
    void abandon();

    // Every journal of the folder, oldest first.
    static QStringList journals(const QString& ADirectory);
    static std::optional<TContent> read(const QString& APath, QString* AError = nullptr);
    // The newest journal of the folder whose run did not end and that no running program holds.
    static QString unfinished(const QString& ADirectory);
    // Every entry of one device across the folder's journals, oldest first; port 0: any port.
    static QList<TEntry> history(const QString& ADirectory, const QString& AHost, int APort);
    // "address:port" of a controller's device.
    static QString deviceName(const TDeviceItemCtx& ACtx);
    // Why the run of this header cannot go on with its file as it is now (changed or gone);
    // empty when the file is the one the run began with.
    static QString imageChange(const THeader& AHeader);
    // The status a "status" line names, if it names one.
    static std::optional<int> statusOf(const TEntry& AEntry);

private:
    QJsonObject deviceLine(const QString& AEvent, const TDeviceItemCtx& ACtx) const;
    void append(const QJsonObject& ALine);
    bool lock();

    QFile m_file;
    QString m_path;
    QString m_runId;
    qint64 m_lastSync = 0;
};
