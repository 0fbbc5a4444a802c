#pragma once

#include "TMainWindow.h"

#include <QHash>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QTimer;
class QTreeWidgetItem;
class TDeviceItem;
class TDeviceTreeWidget;
class TGlobalData;

namespace zlmapi {
class TUdpsDevice;
}

// One real main window with its own settings home and shortened waits, plus a record of
// every text a row's "Process State" column went through.
class TWindowFixture
{
public:
    static constexpr int timeDivisor = 20;

    TWindowFixture();
    ~TWindowFixture();

    TMainWindow* window() const { return m_window.get(); }
    TDeviceTreeWidget* tree() const;
    template<class T>
    T* child(const char* AName) const
    {
        return m_window->findChild<T*>(QLatin1String(AName));
    }
    // A search result as the UDP search delivers it; the caller hands it to the tree.
    static zlmapi::TUdpsDevice* foundDevice(const char* AAddress, int AType, const char* AVersion);
    TGlobalData* globalData() const { return m_globalData.get(); }
    QString home() const { return m_home.path(); }

    // The row whose "Device Address" column starts with this address, or null.
    TDeviceItem* row(const QString& AAddress) const;
    QStringList history(const QString& AAddress) const { return m_history.value(AAddress); }
    QString statusText() const;
    QString writeFile(const QString& AName, const QByteArray& AContent) const;
    // Loads a list file in list mode and waits until every device has been searched.
    bool loadList(const QByteArray& AContent, int ATimeoutMs = 15000);
    // "title|text" of every message box shown so far; each was closed at once.
    QStringList messageBoxes() const { return m_messageBoxes; }
    // The button that closes the boxes from now on (Ok until changed).
    void answerBoxesWith(int AButton) { m_boxAnswer = AButton; }

private:
    // Named explicitly: the default template follows the application name, which holds a "/"
    // once a TGlobalData has lived, and a home that was never created would be "/".
    QTemporaryDir m_home;
    std::unique_ptr<TGlobalData> m_globalData;
    std::unique_ptr<TMainWindow> m_window;
    QHash<QString, QStringList> m_history;
    QStringList m_messageBoxes;
    QTimer* m_boxCloser = nullptr;
    int m_boxAnswer = 0x00000400; // QMessageBox::Ok
};
