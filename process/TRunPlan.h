#pragma once

#include "TDeviceItemCtx.h"

#include <QString>

// Which devices a run takes and why the others stay out. The window's Start and "Check
// Devices" and the command's run and dry run all decide with it, so a check shows exactly
// the selection that a run with the same choices would use.
class TRunPlan
{
public:
    enum class TVerdict {
        WouldUpload,
        SkippedFamily,   // another family than the one chosen
        SkippedVersion,  // not older than the version filter
        SkippedUnticked, // the window's tick is off
        SkippedNotNamed, // the command named other devices
        Unreadable,      // its device document could not be read
        UnknownModel,    // its model is not in the catalogue
        StillReading,    // its first read has not ended
        Busy             // still in an earlier run
    };

    struct TChoice
    {
        int family = 0;    // model number; 0 for every family
        QString olderThan; // empty for any version
    };

    // AFamily and AVersion as the device reported them (0 and "-" before its first read).
    static TVerdict verdict(TDeviceItemCtx::TStatus AStatus, int AFamily, const QString& AVersion,
                            const TChoice& AChoice, bool ATicked = true, bool ANamed = true);
    // A window row: Start takes the visible, ticked rows that are not in a run; the verdict says
    // why a row is left out. AFamily is the row's model, AChosenFamily the family box's (0: All).
    static TVerdict verdictOfRow(TDeviceItemCtx::TStatus AStatus, int AFamily, int AChosenFamily, bool AHidden,
                                 bool ATicked);
    // "would upload", "skipped: family", ...: what a check shows for the device.
    static QString text(TVerdict AVerdict);
};
