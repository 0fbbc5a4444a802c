#include "TStorageServer.h"

#include <sys/socket.h>

#include "TFamilyInfo.h"
#include "TFirmwareImage.h"
#include "TListenSocket.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <unistd.h>

using nlohmann::json;

namespace {

const std::size_t maxRecordedRequests = 1000;
// evhttp ends a connection after 50 s without progress; a stalled image must stay open.
const int stallTimeoutSeconds = 7 * 24 * 3600;

const TFamilyInfo* familyOfScript(const std::string& scriptName)
{
    for (const TFamilyInfo& family : TFamilyInfo::all()) {
        if (family.scriptName == scriptName && family.key != "UNKNOWN")
            return &family;
    }
    return nullptr;
}

} // namespace

TStorageServer::TStorageServer(event_base* base, const TStorageProfile& profile)
    : base_(base), profile_(profile), port_(profile.port)
{
}

TStorageServer::~TStorageServer()
{
    if (http_)
        evhttp_free(http_);
}

bool TStorageServer::start(std::string& error)
{
    uint16_t bound = 0;
    http_ = TListenSocket::serveReads(base_, profile_.address, port_, bound, onRequest, this, "the storage", error);
    if (!http_)
        return false;
    port_ = bound;
    if (profile_.fault == TStorageProfile::Fault::StallImage)
        evhttp_set_timeout(http_, stallTimeoutSeconds);
    return true;
}

void TStorageServer::onRequest(evhttp_request* req, void* arg)
{
    static_cast<TStorageServer*>(arg)->handle(req);
}

void TStorageServer::handle(evhttp_request* req)
{
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* rawPath = uri ? evhttp_uri_get_path(uri) : nullptr;
    const std::string path = rawPath ? rawPath : "";
    const std::string scriptPrefix = "/latest/";
    if (path.rfind(scriptPrefix, 0) == 0 && path.size() > scriptPrefix.size() + 3 &&
        path.compare(path.size() - 3, 3, ".js") == 0) {
        serveScript(req, path.substr(scriptPrefix.size(), path.size() - scriptPrefix.size() - 3));
        return;
    }
    // "/fw/<family>_<version>.zlm" (or .zld), for any version asked for.
    const std::string imagePrefix = "/fw/";
    if (path.rfind(imagePrefix, 0) == 0) {
        const std::string fileName = path.substr(imagePrefix.size());
        const std::size_t underscore = fileName.rfind('_');
        const std::string version = TFirmwareImage::versionFromFileName(fileName);
        if (!version.empty() && familyOfScript(fileName.substr(0, underscore))) {
            serveImage(req, version, fileName);
            return;
        }
    }
    record(path, 404);
    evbuffer_add_printf(evhttp_request_get_output_buffer(req), "<html><body>404 Not Found</body></html>\n");
    evhttp_send_reply(req, 404, "Not Found", nullptr);
}

void TStorageServer::serveScript(evhttp_request* req, const std::string& scriptName)
{
    const TFamilyInfo* family = familyOfScript(scriptName);
    const std::string path = "/latest/" + scriptName + ".js";
    if (!family) {
        record(path, 404);
        evhttp_send_reply(req, 404, "Not Found", nullptr);
        return;
    }
    const std::string& version = profile_.versionOf(family->key);
    std::string body;
    if (profile_.fault == TStorageProfile::Fault::InvalidScript) {
        body = "/* firmware storage under maintenance */\nfinishLatestFWDetection(null);\n";
    } else {
        // A byte-order mark is invisible in an editor, but the reply no longer begins with the call.
        if (profile_.fault == TStorageProfile::Fault::BomScript)
            body = "\xEF\xBB\xBF";
        body += "finishLatestFWDetection(\"" + version + "\", \"http://" + profile_.address + ":" +
                std::to_string(port_) + "/fw/" + scriptName + "_" + version + ".zlm\");\n";
    }
    record(path, 200);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/javascript");
    evbuffer_add(evhttp_request_get_output_buffer(req), body.data(), body.size());
    evhttp_send_reply(req, 200, "OK", nullptr);
}

void TStorageServer::serveImage(evhttp_request* req, const std::string& version, const std::string& fileName)
{
    auto it = images_.find(version);
    if (it == images_.end())
        it = images_.emplace(version, TFirmwareImage::generate(version, profile_.imageSize)).first;
    const std::string& image = it->second;
    record("/fw/" + fileName, 200);
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Content-Type", "application/octet-stream");
    const bool closes = profile_.fault == TStorageProfile::Fault::BrokenImage;
    if (!closes && profile_.fault != TStorageProfile::Fault::StallImage) {
        // The image outlives the request: hand libevent a reference instead of a copy.
        evbuffer_add_reference(evhttp_request_get_output_buffer(req), image.data(), image.size(), nullptr, nullptr);
        evhttp_send_reply(req, 200, "OK", nullptr);
        return;
    }
    // Announce the whole image and send half of it; then close (the download breaks off mid-way)
    // or send nothing more (it hangs until the reader gives up).
    evhttp_add_header(headers, "Content-Length", std::to_string(image.size()).c_str());
    evhttp_send_reply_start(req, 200, "OK");
    evhttp_connection_set_closecb(evhttp_request_get_connection(req), onBrokenClosed, req);
    evbuffer* half = evbuffer_new();
    evbuffer_add_reference(half, image.data(), image.size() / 2, nullptr, nullptr);
    evhttp_send_reply_chunk_with_cb(req, half, closes ? onHalfImageWritten : nullptr, nullptr);
    evbuffer_free(half);
}

void TStorageServer::onHalfImageWritten(evhttp_connection* evcon, void*)
{
    // The client must see the end even on a kept-alive connection, where evhttp would
    // otherwise wait for the next request.
    shutdown(bufferevent_getfd(evhttp_connection_get_bufferevent(evcon)), SHUT_RDWR);
    // Deferred, so the connection ends through its own error path after this callback.
    bufferevent_trigger_event(evhttp_connection_get_bufferevent(evcon), BEV_EVENT_EOF | BEV_EVENT_WRITING,
                              BEV_TRIG_DEFER_CALLBACKS);
}

void TStorageServer::onBrokenClosed(evhttp_connection*, void* arg)
{
    // The failed connection hands its unfinished request over to us (a stalled image is never
    // finished: its request goes here once the reader hangs up).
    auto* req = static_cast<evhttp_request*>(arg);
    if (evhttp_request_get_connection(req) == nullptr)
        evhttp_request_free(req);
}

void TStorageServer::record(const std::string& path, int status)
{
    if (requests_.size() < maxRecordedRequests)
        requests_.push_back({{"path", path}, {"status", status}});
}

json TStorageServer::describe() const
{
    json versions = json::object();
    for (const TFamilyInfo& family : TFamilyInfo::all()) {
        if (family.key != "UNKNOWN")
            versions[family.key] = profile_.versionOf(family.key);
    }
    return {{"address", profile_.address},
            {"port", port_},
            {"fault", TStorageProfile::faultName(profile_.fault)},
            {"imageSize", profile_.imageSize},
            {"versions", versions},
            {"requests", requests_}};
}
