/*
 * Closes a reply that is still running once a one-shot delay runs out; as the reply's child, it is
 * destroyed along with the reply.
 */
#include "TReplyTimeout.h"

#include <QNetworkReply>
#include <QTimerEvent>

TReplyTimeout::TReplyTimeout(QNetworkReply* reply, int milliseconds) : QObject(reply)
{
    if (reply->isRunning())
        m_timer.start(milliseconds, this);
}

TReplyTimeout::~TReplyTimeout()
{
    m_timer.stop();
}

void TReplyTimeout::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId())
        return;
    auto* reply = static_cast<QNetworkReply*>(parent());
    if (reply->isRunning())
        reply->close();
    m_timer.stop();
}
