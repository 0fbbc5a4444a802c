/*
 * Declares the storage HTTP server: start binds it, handle routes each request to a script or an
 * image, and every answer is recorded for describe. Images are cached per version for the server's
 * life, because replies pass libevent references into them rather than copies.
 */
#pragma once

#include "TStorageProfile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

struct event_base;
struct evhttp;
struct evhttp_request;

// The firmware storage: "/latest/<family>.js" names the family's latest image, "/fw/<family>_X.Y.Z.zlm"
// is that image.
class TStorageServer
{
public:
    TStorageServer(event_base* base, const TStorageProfile& profile);
    ~TStorageServer();
    TStorageServer(const TStorageServer&) = delete;
    TStorageServer& operator=(const TStorageServer&) = delete;

    bool start(std::string& error);
    uint16_t port() const { return port_; }
    const std::string& address() const { return profile_.address; }
    nlohmann::json describe() const;

private:
    void handle(evhttp_request* req);
    void serveScript(evhttp_request* req, const std::string& family);
    void serveImage(evhttp_request* req, const std::string& version, const std::string& fileName);
    void record(const std::string& path, int status);

    static void onRequest(evhttp_request* req, void* arg);
    static void onHalfImageWritten(struct evhttp_connection* evcon, void* arg);
    static void onBrokenClosed(struct evhttp_connection* evcon, void* arg);

    event_base* base_;
    TStorageProfile profile_;
    // Holds the profile's port until start, then the one actually bound, which differs when the
    // profile asks for port 0.
    uint16_t port_ = 0;
    evhttp* http_ = nullptr;
    std::map<std::string, std::string> images_; // version -> generated image, made once
    nlohmann::json requests_ = nlohmann::json::array();
};
