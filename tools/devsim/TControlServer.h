#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TSimDevice;
class TStorageServer;
struct TUploadGauge;
struct event_base;
struct evhttp;
struct evhttp_request;

// The control endpoint: "/state" tells every device's state, version and everything it received,
// "/devices/N" one device; tests assert on it instead of guessing.
class TControlServer
{
public:
    TControlServer(event_base* base, const std::vector<std::unique_ptr<TSimDevice>>& devices,
                   const std::unique_ptr<TStorageServer>& storage, const TUploadGauge& uploads);
    ~TControlServer();
    TControlServer(const TControlServer&) = delete;
    TControlServer& operator=(const TControlServer&) = delete;

    bool start(const std::string& address, uint16_t port, std::string& error);
    uint16_t port() const { return port_; }

private:
    void handle(evhttp_request* req);
    static void onRequest(evhttp_request* req, void* arg);

    event_base* base_;
    const std::vector<std::unique_ptr<TSimDevice>>& devices_;
    const std::unique_ptr<TStorageServer>& storage_;
    const TUploadGauge& uploads_;
    evhttp* http_ = nullptr;
    uint16_t port_ = 0;
};
