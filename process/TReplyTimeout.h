#pragma once

#include <QBasicTimer>
#include <QObject>

class QNetworkReply;

// Gives a device a fixed time to finish an HTTP exchange after the whole body was
// sent; a reply still running then is closed and ends as cancelled. Lives as the
// reply's child.
class TReplyTimeout : public QObject
{
    Q_OBJECT

public:
    TReplyTimeout(QNetworkReply* reply, int milliseconds);
    ~TReplyTimeout() override;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    QBasicTimer m_timer;
};
