#pragma once

#include <QString>
#include <QStringList>

// What a zlm-upgrade command line asks for, checked before anything is read or sent.
struct TUpgradeOptions
{
    QString listFile;
    bool search = false;
    QString family;
    QString olderThan;
    QStringList devices;
    QString firmwareFile;
    QString version;
    QString setupFile;
    bool download = false;
    int uploadsAtOnce = 0; // 0: the settings file's
    QString reportFile;
    bool dryRun = false;
    bool yes = false;
    bool jsonLines = false;
    bool help = false;
    int canary = 0;
    int haltAfter = 0;
    bool resume = false;
    QString retryFailedReport;
    // "zlm-upgrade history ADDRESS": the device's journal entries instead of a run.
    QString historyOf;

    // False with a message naming the problem; the command then ends with exit code 2.
    bool parse(const QStringList& AArguments, QString* AError);
    static QString helpText();

private:
    // --uploads-at-once (null when not given) and --report.
    bool checkRunOptions(const QString& AUploadsAtOnce, QString* AError);
};
