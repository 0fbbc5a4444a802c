#pragma once

#include "TDeviceDocument.h"
#include "TDeviceProfile.h"
#include "THostileBody.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

struct bufferevent;
struct event;
struct event_base;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;

// One simulated device: its web server on its own address and port, its documents, uploads,
// flash and save outages and its fault. Everything runs on the one event loop it is given.
class TSimDevice
{
public:
    enum class State { Up, Flashing, Saving, Down, Refusing, Rebinding };

    TSimDevice(event_base* base, const TDeviceProfile& profile, std::size_t index);
    ~TSimDevice();
    TSimDevice(const TSimDevice&) = delete;
    TSimDevice& operator=(const TSimDevice&) = delete;

    // Opens the listening socket (unless the device refuses). False with error set when it cannot bind.
    bool start(std::string& error);

    const TDeviceProfile& profile() const { return profile_; }
    uint16_t port() const { return port_; }
    const std::string& name() const { return name_; }
    const std::string& version() const { return version_; }
    // A setup send over UDP renamed the device: its documents show the new name from now on.
    void rename(const std::string& name) { name_ = name; }
    State state() const { return state_; }
    nlohmann::json describe() const;

    static const char* stateName(State state);

private:
    struct Pending; // a reply that is held back or trickles out

    bool listen(std::string& error);
    void stopListening();
    void handle(evhttp_request* req);
    void serveDocument(evhttp_request* req, TDeviceDocument::Kind kind);
    void takeFirmware(evhttp_request* req, nlohmann::json& record);
    void takeSetup(evhttp_request* req, nlohmann::json& record);
    bool authorised(evhttp_request* req) const;
    void reply(evhttp_request* req, int code, const char* reason, const std::string& body,
               const char* contentType = "text/html");
    void hold(evhttp_request* req);
    void startDrip(evhttp_request* req, std::string body);
    void drip(Pending* pending);
    void startStream(evhttp_request* req, THostileBody body);
    void streamMore(Pending* pending);
    void stallAfterHeaders(evhttp_request* req, std::size_t announced);
    void pendingClosed(Pending* pending);
    void dropSoon(evhttp_request* req);
    void outageAfterReply(evhttp_request* req, State outage);
    void beginOutage();
    void endOutage();
    void countGet(const std::string& path);
    void keep(const nlohmann::json& record);

    static void onRequest(evhttp_request* req, void* arg);
    static void onReplyComplete(evhttp_request* req, void* arg);
    static void onReplyConnectionClosed(evhttp_connection* evcon, void* arg);
    static void onPendingClosed(evhttp_connection* evcon, void* arg);
    static void onDripTimer(int fd, short what, void* arg);
    static void onStreamDrained(evhttp_connection* evcon, void* arg);
    static void onOutageStart(int fd, short what, void* arg);
    static void onOutageEnd(int fd, short what, void* arg);
    static bufferevent* makeCountingBufferevent(event_base* base, void* arg);
    static void onCountedInput(struct evbuffer* buffer, const struct evbuffer_cb_info* info, void* arg);
    static void onBlackholeAccept(struct evconnlistener* listener, int fd, struct sockaddr* address, int length,
                                  void* arg);
    static void onBlackholeRead(bufferevent* bev, void* arg);
    static void onBlackholeEvent(bufferevent* bev, short what, void* arg);

    event_base* base_;
    TDeviceProfile profile_;
    std::size_t index_;
    uint16_t port_;
    std::string name_;
    std::string version_;
    State state_ = State::Down;
    std::chrono::steady_clock::time_point bootTime_;
    int boots_ = 0;

    evhttp* http_ = nullptr;
    struct evconnlistener* blackhole_ = nullptr;
    std::set<bufferevent*> blackholeConnections_;
    std::list<std::unique_ptr<Pending>> pending_;
    struct DropCounter
    {
        TSimDevice* device;
        bufferevent* bev;
        std::size_t bytes;
        bool dropped;
    };
    std::deque<DropCounter> dropCounters_; // upload-drop: one per connection, never moved

    // What the next boot brings: set by an accepted upload, applied when the outage ends.
    State nextOutage_ = State::Up;
    std::string nextVersion_;
    std::string nextName_;
    bool outageScheduled_ = false;
    evhttp_connection* outageConnection_ = nullptr;
    event* outageStart_ = nullptr;
    event* outageEnd_ = nullptr;
    std::string lastError_;

    std::map<std::string, long long> gets_;
    nlohmann::json uploads_ = nlohmann::json::array();
    long long droppedConnections_ = 0;
    long long uploadsForgotten_ = 0; // oldest records dropped to keep the list bounded
};
