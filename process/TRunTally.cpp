#include "TRunTally.h"

void TRunTally::add(TDeviceItemCtx::TStatus AStatus, bool ACounted, bool AHidden)
{
    // An idle row counts as settled, as the final statuses do.
    if (ACounted && AStatus != TDeviceItemCtx::stIdle && !TDeviceItemCtx::isFinal(AStatus))
        m_allSettled = false;
    if (AStatus != TDeviceItemCtx::stIdle && AStatus != TDeviceItemCtx::stFound &&
        AStatus != TDeviceItemCtx::stSearchFailed)
        m_searchOnly = false;
    // Only failures of the upload and the verification count; a failed search took no part.
    if (ACounted && (AStatus == TDeviceItemCtx::stUploadFailed || AStatus == TDeviceItemCtx::stVerifyFailed))
        ++m_failed;
    if (AHidden)
        ++m_hidden;
}
