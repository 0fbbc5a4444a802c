#include "TUploadScheduler.h"

#include "TDeviceItemCtx.h"

#include <algorithm>

namespace {

TUploadScheduler* theInstance = nullptr;

} // namespace

TUploadScheduler::TUploadScheduler(int ALimit) : m_limit(std::max(1, ALimit))
{
    Q_ASSERT_X(!theInstance, "TUploadScheduler", "only one instance may exist");
    theInstance = this;
}

TUploadScheduler::~TUploadScheduler()
{
    if (theInstance == this)
        theInstance = nullptr;
}

TUploadScheduler* TUploadScheduler::instance()
{
    return theInstance;
}

void TUploadScheduler::setLimit(int ALimit)
{
    m_limit = std::max(1, ALimit);
    startWaiting();
}

void TUploadScheduler::hold()
{
    m_held = true;
}

int TUploadScheduler::waiting() const
{
    return int(std::count_if(m_waiting.begin(), m_waiting.end(),
                             [](const QPointer<TDeviceItemCtx>& ctx) { return !ctx.isNull(); }));
}

void TUploadScheduler::request(TDeviceItemCtx* ACtx)
{
    m_waiting.emplace_back(ACtx);
    startWaiting();
}

void TUploadScheduler::finished(TDeviceItemCtx* ACtx)
{
    if (m_inFlight.remove(ACtx))
        startWaiting();
}

void TUploadScheduler::withdraw(TDeviceItemCtx* ACtx)
{
    for (QPointer<TDeviceItemCtx>& entry : m_waiting) {
        if (entry == ACtx)
            entry.clear();
    }
    finished(ACtx);
}

void TUploadScheduler::workingChanged(int ADelta)
{
    const bool wasActive = m_working > 0;
    m_working = std::max(0, m_working + ADelta);
    if (wasActive != (m_working > 0))
        emit activeChanged(m_working > 0);
}

// An upload that fails before sending anything frees its slot inside beginUpload(): the loop
// goes on with the next one instead of nesting a call per failed device.
void TUploadScheduler::startWaiting()
{
    if (m_starting || m_held)
        return;
    m_starting = true;
    while (int(m_inFlight.size()) < m_limit && !m_waiting.empty()) {
        QPointer<TDeviceItemCtx> next = m_waiting.front();
        m_waiting.pop_front();
        // Gone, or no longer waiting (its run was ended while it waited).
        if (!next || !next->isWaitingForSlot())
            continue;
        m_inFlight.insert(next.data());
        next->beginUpload();
    }
    m_starting = false;
}
