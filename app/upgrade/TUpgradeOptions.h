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

    // False with a message naming the problem; the command then ends with exit code 2.
    bool parse(const QStringList& AArguments, QString* AError);
    static QString helpText();
};
