#pragma once

#include "Session2.h"

#include <atomic>
#include <mutex>
#include <string>

struct event;

namespace zlmapi {

class TIoXml2;

// A session working for one XML client: knows its owner, the device's host and port, and
// the HTTP status of the reply. The owner is cleared when the client closes; from then on
// the session reports to nobody.
class THttpSession : public zlmtcp2::TSession
{
public:
    THttpSession(TIoXml2* AOwner, const std::string& AHost, int APort, const std::string& APath);
    ~THttpSession() override;

    // TSession's report, then the response code (0 when no response arrived).
    void DoneHandler(const std::string& AText, int ACode) override;

    // Plays the source text as if it were the reply body, then ends with code 0.
    virtual void RunFromMemory() = 0;

    // Makes the loop call RunFromMemory() on its next pass and destroy the session then.
    void StartFromMemory(const std::string& AText);

    TIoXml2* Owner() const;
    void DetachOwner();
    std::recursive_mutex& SessionLock() const { return sessionLock; }

    long HttpStatus() const { return httpStatus; }
    const std::string& Host() const { return host; }
    int Port() const { return port; }

    // HTTP sessions in existence (thread-safe); the XML client's dispatcher budgets on it.
    static int Count();

protected:
    event* timerEvent = nullptr;
    std::string sourceText;
    TIoXml2* owner;
    mutable std::recursive_mutex sessionLock;
    std::string host;
    int port;
    long httpStatus = 0;

private:
    static inline std::atomic<int> count{0};
};

} // namespace zlmapi
