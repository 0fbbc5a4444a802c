#include "TWindowFixture.h"

#include "TDeviceItem.h"
#include "TDeviceTreeWidget.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TTimeScale.h"
#include "TUdpsDevice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QRadioButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

TWindowFixture::TWindowFixture() : m_home(QDir::tempPath() + QStringLiteral("/zlm-window-XXXXXX"))
{
    if (!m_home.isValid())
        qFatal("no temporary home for the window: %s", qPrintable(m_home.errorString()));
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.path()));
    qputenv("ZLM_SEARCH_TARGETS", QByteArrayLiteral("127.0.0.1:9999"));
    qputenv("ZLM_SEARCH_WINDOW_MS", QByteArrayLiteral("300"));
    TTimeScale::setDivisor(timeDivisor);
    m_globalData = std::make_unique<TGlobalData>();
    m_window = std::make_unique<TMainWindow>();
    m_window->show();
    // Modal boxes would stop the test: note them and close them.
    m_boxCloser = new QTimer(m_window.get());
    QObject::connect(m_boxCloser, &QTimer::timeout, [this]() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible()) {
                m_messageBoxes.append(box->windowTitle() + QLatin1Char('|') + box->text());
                // The static boxes report the button clicked, not the dialog's result.
                if (QAbstractButton* button = box->button(QMessageBox::StandardButton(m_boxAnswer)))
                    button->click();
                else
                    box->done(m_boxAnswer);
            }
        }
    });
    m_boxCloser->start(10);
    QObject::connect(tree(), &QTreeWidget::itemChanged, [this](QTreeWidgetItem* item, int column) {
        if (column != 6)
            return;
        const QString address = item->text(2).section(QLatin1Char(':'), 0, 0);
        QStringList& texts = m_history[address];
        if (texts.isEmpty() || texts.last() != item->text(6))
            texts.append(item->text(6));
    });
}

TWindowFixture::~TWindowFixture()
{
    m_window.reset();
    m_globalData.reset();
    TTimeScale::setDivisor(1);
}

TDeviceTreeWidget* TWindowFixture::tree() const
{
    return m_window->deviceTree();
}

TDeviceItem* TWindowFixture::row(const QString& AAddress) const
{
    for (int i = 0; i < tree()->topLevelItemCount(); ++i) {
        if (tree()->topLevelItem(i)->text(2).section(QLatin1Char(':'), 0, 0) == AAddress)
            return tree()->deviceItem(i);
    }
    return nullptr;
}

QString TWindowFixture::statusText() const
{
    return m_window->statusBar()->currentMessage();
}

QString TWindowFixture::writeFile(const QString& AName, const QByteArray& AContent) const
{
    const QString path = m_home.path() + QLatin1Char('/') + AName;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(AContent);
    return path;
}

bool TWindowFixture::loadList(const QByteArray& AContent, int ATimeoutMs)
{
    m_window->findChild<QRadioButton*>(QStringLiteral("LoadListRadioButton"))->click();
    const QString path = writeFile(QStringLiteral("devices.txt"), AContent);
    m_globalData->setListFilename(path);
    m_window->loadList(path);
    return QTest::qWaitFor([this]() { return statusText().contains(QLatin1String("supported device(s)")); },
                           ATimeoutMs);
}

zlmapi::TUdpsDevice* TWindowFixture::foundDevice(const char* AAddress, int AType, const char* AVersion)
{
    auto* device = new zlmapi::TUdpsDevice();
    device->name = "found";
    device->address = AAddress;
    device->httpPort = 80;
    device->modelText = "model";
    device->deviceType = AType;
    device->firmwareVersion = AVersion;
    return device;
}
