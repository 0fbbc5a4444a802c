/*
 * Serves the simulator's control endpoint over libevent HTTP, answering each request with JSON
 * built from the simulated devices, the storage server and the upload gauge. The constructor keeps
 * references to objects owned elsewhere, so they must outlive the server. Because it references
 * the storage unique_ptr itself, a storage server made or dropped later still shows in the
 * answers. start opens the listener and records the bound port, and requests reach handle through
 * the static onRequest.
 */
#include "TControlServer.h"

#include "TListenSocket.h"
#include "TSimDevice.h"
#include "TStorageServer.h"
#include "TUploadGauge.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <unistd.h>

using nlohmann::json;

TControlServer::TControlServer(event_base* base, const std::vector<std::unique_ptr<TSimDevice>>& devices,
                               const std::unique_ptr<TStorageServer>& storage, const TUploadGauge& uploads)
    : base_(base), devices_(devices), storage_(storage), uploads_(uploads)
{
}

TControlServer::~TControlServer()
{
    // The HTTP server is freed only if start succeeded.
    if (http_)
        evhttp_free(http_);
}

bool TControlServer::start(const std::string& address, uint16_t port, std::string& error)
{
    uint16_t bound = 0;
    http_ = TListenSocket::serveReads(base_, address, port, bound, onRequest, this, "the control endpoint", error);
    if (!http_)
        return false;
    // The bound port is kept for port() to report.
    port_ = bound;
    return true;
}

void TControlServer::onRequest(evhttp_request* req, void* arg)
{
    // arg is the this that start passed to serveReads.
    static_cast<TControlServer*>(arg)->handle(req);
}

void TControlServer::handle(evhttp_request* req)
{
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* rawPath = uri ? evhttp_uri_get_path(uri) : nullptr;
    const std::string path = rawPath ? rawPath : "";
    json answer;
    int code = 200;
    if (path == "/state") {
        answer = {{"devices", json::array()},
                  {"storage", storage_ ? storage_->describe() : json(nullptr)},
                  {"uploads", {{"inFlight", uploads_.inFlight}, {"peak", uploads_.peak}}}};
        for (const auto& device : devices_)
            answer["devices"].push_back(device->describe());
    } else if (path.rfind("/devices/", 0) == 0) {
        // 9 is the length of /devices/.
        const std::string number = path.substr(9);
        char* end = nullptr;
        unsigned long index = std::strtoul(number.c_str(), &end, 10);
        // Rejects an empty number and trailing text, as in /devices/1x; an index past the last
        // device also gives 404.
        if (!number.empty() && *end == '\0' && index < devices_.size())
            answer = devices_[index]->describe();
        else
            code = 404;
    } else {
        code = 404;
    }
    if (code != 200)
        answer = {{"error", "unknown path; try /state or /devices/N"}};
    const std::string body = answer.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
    evbuffer_add(evhttp_request_get_output_buffer(req), body.data(), body.size());
    evhttp_send_reply(req, code, code == 200 ? "OK" : "Not Found", nullptr);
}
