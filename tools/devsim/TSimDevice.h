#pragma once

#include "TDeviceDocument.h"
#include "TDeviceProfile.h"
#include "THostileBody.h"
#include "TUploadGauge.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evbuffer;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;

// One simulated device: its web server on its own address and port, its documents, uploads,
// flash and save outages and its fault. Everything runs on the one event loop it is given.
class TSimDevice
{
public:
    enum class State { Up, Flashing, Saving, Down, Refusing, Rebinding };

    // Every upload that arrives at the device is counted in the gauge while its body arrives.
    TSimDevice(event_base* base, const TDeviceProfile& profile, std::size_t index, TUploadGauge& gauge);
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
    struct Pending;    // a reply that is held back or trickles out
    struct Connection; // what the device knows of one connection to its web server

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
    void scheduleOutage();
    void beginOutage();
    void endOutage();
    void countGet(const std::string& path);
    void keep(const nlohmann::json& record);
    Connection* connectionOf(evhttp_connection* evcon);
    bool hook(Connection& connection);
    void armConnections();
    void connectionClosed(Connection& connection);
    void forget(Connection& connection);
    void takeInput(Connection& connection, evbuffer* input, std::size_t added);
    bool beginIfPost(Connection& connection, evbuffer* input);
    void endUpload(Connection& connection);
    void stallUpload(Connection& connection);
    nlohmann::json stalledRecord(const Connection& connection) const;
    void watchForLeaving(Connection& connection);

    static void onRequest(evhttp_request* req, void* arg);
    static void onReplyComplete(evhttp_request* req, void* arg);
    static void onConnectionClosed(evhttp_connection* evcon, void* arg);
    static void onArm(int fd, short what, void* arg);
    static void onLeaveCheck(int fd, short what, void* arg);
    static void onDripTimer(int fd, short what, void* arg);
    static void onStreamDrained(evhttp_connection* evcon, void* arg);
    static void onOutageStart(int fd, short what, void* arg);
    static void onOutageEnd(int fd, short what, void* arg);
    static bufferevent* makeConnectionBufferevent(event_base* base, void* arg);
    static void onConnectionInput(struct evbuffer* buffer, const struct evbuffer_cb_info* info, void* arg);
    static void onBlackholeAccept(struct evconnlistener* listener, int fd, struct sockaddr* address, int length,
                                  void* arg);
    static void onBlackholeRead(bufferevent* bev, void* arg);
    static void onBlackholeEvent(bufferevent* bev, short what, void* arg);

    event_base* base_;
    TDeviceProfile profile_;
    std::size_t index_;
    TUploadGauge& gauge_;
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
    // One per open connection, from its bufferevent's birth until the connection closes.
    std::unordered_map<bufferevent*, std::unique_ptr<Connection>> connections_;
    std::vector<bufferevent*> unarmed_; // born, not yet hooked; each holds a reference on its bufferevent
    event* arm_ = nullptr;

    // What the next boot brings: set by an accepted upload, applied when the outage ends.
    State nextOutage_ = State::Up;
    std::string nextVersion_;
    std::string nextName_;
    bool outageScheduled_ = false;
    event* outageStart_ = nullptr;
    event* outageEnd_ = nullptr;
    std::string lastError_;

    std::map<std::string, long long> gets_;
    nlohmann::json uploads_ = nlohmann::json::array();
    long long droppedConnections_ = 0;
    long long uploadsForgotten_ = 0; // oldest records dropped to keep the list bounded
};
