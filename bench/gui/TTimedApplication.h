#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>

#include <vector>

// The application object, timing each outermost event delivery on the GUI thread, so that a stall the probe
// sees can be put down to the receiver that held the loop.
class TTimedApplication : public QApplication
{
public:
    TTimedApplication(int& argc, char** argv);

    bool notify(QObject* AReceiver, QEvent* AEvent) override;

    void reset() { m_slow.clear(); }
    // The longest deliveries as "120.3 ms MetaCall to TMainWindow, ...".
    QString longest(int ACount) const;

private:
    struct Delivery
    {
        qint64 lengthNs;
        QString what;
    };

    QElapsedTimer m_clock;
    int m_depth = 0;
    std::vector<Delivery> m_slow;
};
