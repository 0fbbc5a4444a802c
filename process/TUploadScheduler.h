#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>

#include <deque>

class TDeviceItemCtx;

// Keeps a run within the program's means: at most limit() uploads are in flight, the others
// wait their turn in the order they were started. It also counts the controllers that are
// working on a run (uploading, flashing or verifying), so the window can keep the run's
// inputs fixed until the last of them has settled.
//
// One lives at a time, owned by the window; controllers reach it through instance(). Without
// one, uploads start at once.
class TUploadScheduler : public QObject
{
    Q_OBJECT

public:
    explicit TUploadScheduler(int ALimit);
    ~TUploadScheduler() override;

    static TUploadScheduler* instance();

    int limit() const { return m_limit; }
    // A higher limit starts waiting uploads at once; a lower one lets those in flight finish.
    void setLimit(int ALimit);

    // No waiting upload starts any more (the program closes mid-run); those in flight go on.
    void hold();

    int inFlight() const { return int(m_inFlight.size()); }
    int waiting() const;
    int working() const { return m_working; }

    // The controller's beginUpload() runs now or when a slot frees.
    void request(TDeviceItemCtx* ACtx);
    // The controller's upload has ended (answered, failed or never sent): its slot frees.
    void finished(TDeviceItemCtx* ACtx);
    // The controller goes away: it leaves the queue and its slot.
    void withdraw(TDeviceItemCtx* ACtx);

    // Called by the controllers as they enter and leave the working statuses.
    void workingChanged(int ADelta);

signals:
    // From none working to some, or back.
    void activeChanged(bool AActive);

private:
    void startWaiting();

    int m_limit;
    std::deque<QPointer<TDeviceItemCtx>> m_waiting;
    QSet<TDeviceItemCtx*> m_inFlight;
    int m_working = 0;
    bool m_starting = false;
    bool m_held = false;
};
