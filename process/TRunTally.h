#pragma once

#include "TDeviceItemCtx.h"

// A run's outcome as the rows show it: fed every row in list order, it tells whether every
// counted row (visible and ticked) has settled, whether the rows went no further than their
// search, and how many failed or are hidden. Both faces sum up a run with it.
class TRunTally
{
public:
    // ACounted: the row is visible and ticked.
    void add(TDeviceItemCtx::TStatus AStatus, bool ACounted, bool AHidden);

    bool allSettled() const { return m_allSettled; }
    // No row went past its search: the result of a list load or a search, not of a run.
    bool searchOnly() const { return m_searchOnly; }
    unsigned failed() const { return m_failed; }
    unsigned hidden() const { return m_hidden; }

private:
    bool m_allSettled = true;
    bool m_searchOnly = true;
    unsigned m_failed = 0;
    unsigned m_hidden = 0;
};
