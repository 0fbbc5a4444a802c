#pragma once

#include <QApplication>
#include <QEvent>
#include <QString>

#include <vector>

// The application object, timing each outermost event delivery on the GUI thread, so that a
// stall the probe sees can be put down to the receivers that held the loop.
class TTimedApplication : public QApplication
{
public:
    TTimedApplication(int& argc, char** argv);

    bool notify(QObject* AReceiver, QEvent* AEvent) override;

    void reset() { m_deliveries.clear(); }
    // The longest single deliveries as "19.3 ms MetaCall to TMainWindow, ...".
    QString longest(int ACount) const;
    // What ran between two steady-clock times (ns), grouped: "310 x Timer to QSingleShotTimer 80.1 ms, ...".
    QString between(qint64 AFromNs, qint64 AToNs, int ACount) const;

private:
    struct Delivery
    {
        qint64 startNs;
        qint64 lengthNs;
        QEvent::Type type;
        const char* className; // static storage of the meta-object
    };

    static QString describe(const Delivery& ADelivery);

    int m_depth = 0;
    std::vector<Delivery> m_deliveries;
};
