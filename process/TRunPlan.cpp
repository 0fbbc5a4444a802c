/*
 * Sorts a device into one verdict by a fixed order of checks, where the first match decides, and
 * turns a verdict into the text a check prints. verdict() judges from what the device reported and
 * the run's choice; verdictOfRow() judges from what a window row shows. Both put a device that is
 * in a run, or still being read, ahead of any filter.
 */
#include "TRunPlan.h"

#include "FirmwareVersion.h"

TRunPlan::TVerdict TRunPlan::verdict(TDeviceItemCtx::TStatus AStatus, int AFamily, const QString& AVersion,
                                     const TChoice& AChoice, bool ATicked, bool ANamed)
{
    // Comes first, so a device in a run is Busy even when it would also fail the family or version
    // test.
    if (TDeviceItemCtx::isRunStatus(AStatus))
        return TVerdict::Busy;
    if (AStatus == TDeviceItemCtx::stSearching)
        return TVerdict::StillReading;
    if (AStatus == TDeviceItemCtx::stSearchFailed)
        return TVerdict::Unreadable;
    if (AFamily == 0)
        return TVerdict::UnknownModel;
    if (!ANamed)
        return TVerdict::SkippedNotNamed;
    if (AChoice.family != 0 && AChoice.family != AFamily)
        return TVerdict::SkippedFamily;
    // As the version filter hides rows: a device is taken only when it is older.
    if (compareFirmwareVersions(AChoice.olderThan, AVersion) >= 0)
        return TVerdict::SkippedVersion;
    // The tick is tested last, so a device already filtered out reports the filter rather than its
    // tick.
    if (!ATicked)
        return TVerdict::SkippedUnticked;
    return TVerdict::WouldUpload;
}

TRunPlan::TVerdict TRunPlan::verdictOfRow(TDeviceItemCtx::TStatus AStatus, int AFamily, int AChosenFamily, bool AHidden,
                                          bool ATicked)
{
    if (TDeviceItemCtx::isRunStatus(AStatus))
        return TVerdict::Busy;
    // Start passes over a row whose first read has not ended.
    if (AStatus == TDeviceItemCtx::stSearching)
        return TVerdict::StillReading;
    // A hidden row is told apart only by family. With family box 3, a row of family 5 gives
    // SkippedFamily; a row of family 0 (never read), or of family 3, is taken as hidden by the
    // version filter.
    if (AHidden)
        return AChosenFamily != 0 && AFamily != 0 && AFamily != AChosenFamily ? TVerdict::SkippedFamily
                                                                              : TVerdict::SkippedVersion;
    // A failed read shows as Unreadable only on an unticked row; a visible, ticked one falls
    // through to WouldUpload.
    if (!ATicked)
        return AStatus == TDeviceItemCtx::stSearchFailed ? TVerdict::Unreadable : TVerdict::SkippedUnticked;
    return TVerdict::WouldUpload;
}

QString TRunPlan::text(TVerdict AVerdict)
{
    switch (AVerdict) {
    case TVerdict::WouldUpload:
        return QStringLiteral("would upload");
    case TVerdict::SkippedFamily:
        return QStringLiteral("skipped: family");
    case TVerdict::SkippedVersion:
        return QStringLiteral("skipped: version not older");
    case TVerdict::SkippedUnticked:
        return QStringLiteral("skipped: not ticked");
    case TVerdict::SkippedNotNamed:
        return QStringLiteral("skipped: not named");
    case TVerdict::Unreadable:
        return QStringLiteral("skipped: unreadable");
    case TVerdict::UnknownModel:
        return QStringLiteral("skipped: unknown model");
    case TVerdict::StillReading:
        return QStringLiteral("skipped: still being read");
    case TVerdict::Busy:
        return QStringLiteral("skipped: still in a run");
    }
    // Reached only for a value outside the enumerators, which gives an empty text.
    return QString();
}
