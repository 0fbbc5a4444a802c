#pragma once

#include <QDateTime>
#include <QString>

// What one device's run did, for the run report: kept by its controller from Start to the
// run's end. Holds no credentials.
struct TRunRecord
{
    bool uploadBegun = false; // its upload was sent (or began to be)
    bool notStarted = false;  // the run was ended while it still waited for its upload
    QString versionBefore;
    QString versionAfter; // as read back; empty when the read-back did not happen
    QDateTime startedAt;  // UTC; invalid until the device is part of a run
    QDateTime endedAt;    // UTC; invalid while the run goes on
    qint64 bytesSent = 0;
    QString imageSha256;
};
