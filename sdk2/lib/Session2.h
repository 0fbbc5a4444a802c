#pragma once

#include <curl/curl.h>
#include <event2/util.h>

#include <chrono>
#include <string>

struct event;
struct event_base;
struct evdns_base;
struct evdns_getaddrinfo_request;

namespace zlmtcp2 {

// One asynchronous network transfer: an HTTP exchange on the shared libcurl multi handle, or a
// raw TCP connection. Transfers run inside the libevent loop of the base given to Init(); every
// callback runs on the thread that runs that loop. A session reports its outcome once through
// DoneHandler() and then destroys itself; a session whose start failed stays with its creator.
//
// No exception leaves a libevent callback of this layer: a failure there ends the affected
// transfer with code CallbackFailure and the exception's text in errorText, and the loop
// goes on.
class TSession
{
public:
    // Completion code of a transfer ended because a callback of the layer or an override threw.
    static constexpr int CallbackFailure = CURLE_ABORTED_BY_CALLBACK;

    TSession();
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    virtual int ConnectEventHandler(evutil_socket_t ASocket, short AFlags, bool AImmediateFailure, int AError,
                                    int AIoTimeout);
    virtual int ResolveHandler(int AError, evutil_addrinfo* AAddresses);
    virtual evdns_getaddrinfo_request* Resolve(const std::string& AHost, int APort, int AIoTimeout);
    // Throws std::runtime_error before Init() or when libcurl cannot make a handle.
    virtual void CurlCreate(const std::string& AUrl, int ATimeout);
    virtual void CurlSetOptions(const std::string& AUrl, int ATimeout);
    // Throws std::runtime_error with libcurl's text when the transfer cannot be added.
    virtual int CurlMultiAdd();
    virtual int Connect(const std::string& AHost, int APort, int AIoTimeout);
    virtual int RawConnect(const std::string& AAddress, int APort, int AIoTimeout);
    virtual int RawStart(int AIoTimeout);
    virtual int RawEventHandler(evutil_socket_t ASocket, short AFlags);
    virtual int RawReadHandler(evutil_socket_t ASocket, short AFlags);
    virtual int RawTimeoutHandler(evutil_socket_t ASocket, short AFlags);
    virtual ~TSession();
    virtual size_t DataHandler(const char* AData, size_t ASize, size_t ACount);
    virtual size_t ReadHandler(char* ABuffer, size_t ASize, size_t ACount);
    virtual void DoneHandler(const std::string& AText, int ACode);
    virtual void RawConnectHandler(const std::string& AAddress);
    virtual int Send(const void* ABytes, size_t ALength);
    virtual int Send(const std::string& ABytes);
    virtual void Close(int ACode, const std::string& AText);
    virtual void Finish();

    // Layer set-up, once per process; later calls only store the resolver base again.
    static void Init(event_base* ABase, evdns_base* AResolverBase);
    static event_base* EventBase();
    static evdns_base* ResolverBase();
    static CURLM* MultiHandle();
    // Sessions in existence (thread-safe).
    static int LiveSessions();
    static bool CurlTimerPending();

    // Trace lines "[V] ..." on standard output and libcurl's verbose output. Off by default.
    static bool Verbose;

    // Test-only seam: divides every wait of the layer (connect, transfer and inactivity
    // time-outs). The texts keep naming the undivided seconds. 1 in the shipped program.
    static void SetTimeDivisor(int ADivisor);
    static int TimeDivisor();

    static constexpr int ConnectTimeoutSeconds = 5;
    static constexpr int DefaultTransferTimeoutSeconds = 60;
    static constexpr int DefaultIoTimeoutSeconds = 5;

    // The time-outs CurlCreate gave libcurl, in unscaled seconds (0 = no limit).
    int ConnectTimeout() const { return connectTimeout; }
    int TransferTimeout() const { return transferTimeout; }
    CURL* EasyHandle() const { return easy; }
    evutil_socket_t Socket() const { return socket; }
    int IoTimeout() const { return ioTimeout; }

    char errorText[CURL_ERROR_SIZE];
    std::string addressText;

protected:
    void SetErrorText(const std::string& AText);
    void SetSystemErrorText(int AError);

    event* ioEvent = nullptr;
    event* connectEvent = nullptr;
    int ioTimeout = -1;
    std::chrono::steady_clock::time_point connectStart;
    int resolveAttempts = 2;
    std::string hostName;
    std::string resolvedAddress;
    int port = 0;
    int ioTimeoutRequest = 0;
    evutil_socket_t socket = -1; // -1: none (0 is a valid descriptor here)
    bool closedOnRequest = false;
    CURL* easy = nullptr;
    int completionCode = 0;
    bool completionCodeSet = false;
    std::string hostText;
    int portNumber = 0;

private:
    friend struct TSessionLayer;
    struct TConnectRecord;
    TConnectRecord* connectRecord = nullptr;
    int connectTimeout = 0;
    int transferTimeout = 0;
    std::string callbackFailure; // text of an exception thrown inside a libcurl callback
};

} // namespace zlmtcp2
