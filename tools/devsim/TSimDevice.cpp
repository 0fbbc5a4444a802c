#include "TSimDevice.h"

#include "TDigest.h"
#include "TFamilyInfo.h"
#include "TFirmwareImage.h"
#include "TListenSocket.h"
#include "TMultipartBody.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using nlohmann::json;

namespace {

// Firmware images are a few megabytes; anything far beyond that is not an upload.
const ev_ssize_t maxBodySize = 256 * 1024 * 1024;
const std::size_t maxDistinctPaths = 64;
// Enough for any test or demo; a soak test beyond it only loses the oldest details.
const std::size_t maxRecordedUploads = 1000;
// A hostile body goes out one piece at a time, the next only once the last has left.
const std::size_t streamPiece = 64 * 1024;
const std::size_t garbageBytes = 64 * 1024;
// evhttp ends a connection after 50 s without progress; a stalled reply must stay open.
const int stallTimeoutSeconds = 7 * 24 * 3600;
// upload-stall: how often a stalled connection is checked for its client having left, and how
// much of an upload's head is kept for its record.
const timeval leaveCheckInterval{0, 200 * 1000};
const std::size_t maxHeadBytes = 16 * 1024;

bool streamsHostileBody(TDeviceProfile::Fault fault)
{
    return fault == TDeviceProfile::Fault::EndlessBody || fault == TDeviceProfile::Fault::HugeDocument ||
           fault == TDeviceProfile::Fault::BinaryGarbage || fault == TDeviceProfile::Fault::DeepNesting ||
           fault == TDeviceProfile::Fault::StallAfterHeaders;
}

json textOrNull(const char* text)
{
    return text ? json(text) : json(nullptr);
}

// Cut the connection hard, as a device that reboots or crashes does: the peer sees a reset.
void resetOnClose(int fd)
{
    if (fd < 0)
        return;
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// The value of a header in a request head as it came over the wire; null when it has none.
json headerIn(const std::string& head, const char* name)
{
    const std::size_t length = std::strlen(name);
    // Every line but the first, the request line.
    for (std::size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at)) {
        ++at;
        if (strncasecmp(head.c_str() + at, name, length) != 0 || at + length >= head.size() || head[at + length] != ':')
            continue;
        std::size_t end = head.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = head.size();
        const std::size_t from = std::min(head.find_first_not_of(" \t", at + length + 1), end);
        return head.substr(from, end - from);
    }
    return nullptr;
}

const xmlNode* findNameElement(const xmlNode* node)
{
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            if (strcasecmp(reinterpret_cast<const char*>(node->name), "devicename") == 0)
                return node;
            if (const xmlNode* inner = findNameElement(node->children))
                return inner;
        }
    }
    return nullptr;
}

} // namespace

struct TSimDevice::Connection
{
    TSimDevice* device;
    bufferevent* bev;
    evbuffer_cb_entry* watch = nullptr; // ours on its input
    evhttp_connection* evcon = nullptr; // known once hooked; its close callback is ours
    event* leaveCheck = nullptr;        // upload-stall: looks out for the client leaving
    Pending* pending = nullptr;         // a reply held or trickling out on it
    bool outage = false;                // its reply starts the outage, or its close does
    std::size_t carried = 0;            // upload-drop: bytes it has carried
    bool dropped = false;
    bool uploading = false; // a POST is arriving on it, counted in the gauge
    bool stalled = false;   // upload-stall: its body is no longer read
    // upload-stall: the POST's head, kept until its blank line, and how much body followed.
    std::string head;
    std::size_t lineLength = 0;
    bool inBody = false;
    std::size_t bodyBytes = 0;

    ~Connection()
    {
        if (leaveCheck)
            event_free(leaveCheck);
    }

    void feed(const char* data, std::size_t size)
    {
        std::size_t i = 0;
        for (; i < size && !inBody; ++i) {
            const char c = data[i];
            if (head.size() < maxHeadBytes)
                head += c;
            if (c == '\n') {
                inBody = lineLength == 0;
                lineLength = 0;
            } else if (c != '\r') {
                ++lineLength;
            }
        }
        bodyBytes += size - i;
    }

    // Feeds the input from that position to its end.
    void scan(evbuffer* input, std::size_t from)
    {
        const std::size_t length = evbuffer_get_length(input);
        evbuffer_ptr at;
        if (from >= length || evbuffer_ptr_set(input, &at, from, EVBUFFER_PTR_SET) != 0)
            return;
        const auto wanted = static_cast<ev_ssize_t>(length - from);
        const int count = evbuffer_peek(input, wanted, &at, nullptr, 0);
        std::vector<evbuffer_iovec> parts(static_cast<std::size_t>(std::max(count, 0)));
        const int got = evbuffer_peek(input, wanted, &at, parts.data(), count);
        std::size_t left = length - from;
        for (int i = 0; i < got && left > 0; ++i) {
            const std::size_t size = std::min(parts[i].iov_len, left);
            feed(static_cast<const char*>(parts[i].iov_base), size);
            left -= size;
        }
    }
};

struct TSimDevice::Pending
{
    TSimDevice* device;
    evhttp_request* req;
    evhttp_connection* evcon;
    Connection* connection; // goes before the connection's record does
    event* timer = nullptr;
    std::string body;
    std::size_t offset = 0;
    std::unique_ptr<THostileBody> stream;
};

TSimDevice::TSimDevice(event_base* base, const TDeviceProfile& profile, std::size_t index, TUploadGauge& gauge)
    : base_(base), profile_(profile), index_(index), gauge_(gauge), port_(profile.port), name_(profile.name),
      version_(profile.version)
{
    outageStart_ = evtimer_new(base_, onOutageStart, this);
    outageEnd_ = evtimer_new(base_, onOutageEnd, this);
    arm_ = event_new(base_, -1, 0, onArm, this);
}

TSimDevice::~TSimDevice()
{
    // Closing the connections ends their records; those born in the last turn of the loop
    // were never hooked and go here.
    stopListening();
    armConnections();
    for (auto& pending : pending_) {
        if (pending->timer)
            event_free(pending->timer);
    }
    event_free(arm_);
    event_free(outageStart_);
    event_free(outageEnd_);
}

const char* TSimDevice::stateName(State state)
{
    switch (state) {
    case State::Up:
        return "up";
    case State::Flashing:
        return "flashing";
    case State::Saving:
        return "saving";
    case State::Down:
        return "down";
    case State::Refusing:
        return "refusing";
    case State::Rebinding:
        return "rebinding";
    }
    return "down";
}

bool TSimDevice::start(std::string& error)
{
    if (profile_.fault == TDeviceProfile::Fault::Refuse) {
        state_ = State::Refusing;
        return true;
    }
    return listen(error);
}

bool TSimDevice::listen(std::string& error)
{
    uint16_t bound = 0;
    int fd = TListenSocket::open(profile_.address, port_, bound, error);
    if (fd < 0)
        return false;
    if (profile_.fault == TDeviceProfile::Fault::Blackhole) {
        blackhole_ = evconnlistener_new(base_, onBlackholeAccept, this, LEV_OPT_CLOSE_ON_FREE, 0, fd);
        if (!blackhole_) {
            close(fd);
            error = "cannot watch " + profile_.address + ":" + std::to_string(bound);
            return false;
        }
    } else {
        http_ = evhttp_new(base_);
        evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST);
        evhttp_set_max_body_size(http_, maxBodySize);
        evhttp_set_gencb(http_, onRequest, this);
        evhttp_set_bevcb(http_, makeConnectionBufferevent, this);
        if (streamsHostileBody(profile_.fault) || profile_.fault == TDeviceProfile::Fault::UploadStall)
            evhttp_set_timeout(http_, stallTimeoutSeconds);
        if (!evhttp_accept_socket_with_handle(http_, fd)) {
            close(fd);
            evhttp_free(http_);
            http_ = nullptr;
            error = "cannot serve on " + profile_.address + ":" + std::to_string(bound);
            return false;
        }
    }
    port_ = bound;
    state_ = State::Up;
    bootTime_ = std::chrono::steady_clock::now();
    ++boots_;
    lastError_.clear();
    return true;
}

void TSimDevice::stopListening()
{
    if (http_) {
        // Closes the listening socket and every open connection, as a reboot does.
        evhttp_free(http_);
        http_ = nullptr;
    }
    if (blackhole_) {
        evconnlistener_free(blackhole_);
        blackhole_ = nullptr;
    }
    for (bufferevent* bev : blackholeConnections_)
        bufferevent_free(bev);
    blackholeConnections_.clear();
}

void TSimDevice::onRequest(evhttp_request* req, void* arg)
{
    static_cast<TSimDevice*>(arg)->handle(req);
}

void TSimDevice::handle(evhttp_request* req)
{
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* rawPath = uri ? evhttp_uri_get_path(uri) : nullptr;
    const std::string path = rawPath && *rawPath ? rawPath : "/";
    const evhttp_cmd_type command = evhttp_request_get_command(req);
    Connection* connection = connectionOf(evhttp_request_get_connection(req));
    const bool stalled = connection && connection->stalled;
    if (connection) {
        // The whole request is in, so it no longer arrives; one queued behind it may.
        endUpload(*connection);
        beginIfPost(*connection, bufferevent_get_input(connection->bev));
    }

    if (command != EVHTTP_REQ_POST) {
        countGet(path);
        if (profile_.fault == TDeviceProfile::Fault::Always401) {
            reply(req, 401, "Unauthorized", "<html><body>401 Unauthorized</body></html>\n");
            return;
        }
        const bool found = profile_.fault != TDeviceProfile::Fault::NotFound &&
                           ((path == "/values.xml" && profile_.servesValues) || path == "/setup.xml");
        if (!found) {
            reply(req, 404, "Not Found", "<html><body>404 Not Found</body></html>\n");
            return;
        }
        serveDocument(req, path == "/values.xml" ? TDeviceDocument::Kind::Values : TDeviceDocument::Kind::Setup);
        return;
    }

    evkeyvalq* headers = evhttp_request_get_input_headers(req);
    evbuffer* input = evhttp_request_get_input_buffer(req);
    json record = {{"path", path},
                   {"contentType", textOrNull(evhttp_find_header(headers, "Content-Type"))},
                   {"authorization", textOrNull(evhttp_find_header(headers, "Authorization"))},
                   {"bodyBytes", evbuffer_get_length(input)},
                   {"bytes", evbuffer_get_length(input)}};
    const bool firmware = path == profile_.uploadPath;
    const bool setup = path == "/setup.xml";
    record["kind"] = firmware ? "firmware" : setup ? "setup" : "other";

    if (profile_.fault == TDeviceProfile::Fault::UploadStall) {
        // A body that stalled was recorded then; a shorter one came whole and is not answered either.
        if (!stalled) {
            record["status"] = nullptr;
            record["outcome"] = "stalled";
            keep(record);
        }
        evbuffer_drain(input, evbuffer_get_length(input));
        hold(req);
        if (connection)
            watchForLeaving(*connection);
        return;
    }

    int status = 0;
    bool accepted = false;
    if (!firmware && !setup) {
        status = 404;
    } else if (profile_.fault == TDeviceProfile::Fault::Always401 || !authorised(req)) {
        status = 401;
    } else {
        if (firmware)
            takeFirmware(req, record);
        else
            takeSetup(req, record);
        accepted = !record.contains("error");
        status = accepted ? 200 : 400;
        if (profile_.fault == TDeviceProfile::Fault::Upload500)
            status = 500;
    }

    if (status == 200 && profile_.fault == TDeviceProfile::Fault::UploadNoReply) {
        record["status"] = nullptr;
        record["outcome"] = "held without reply";
        keep(record);
        // The reply never comes, so the body is of no further use.
        evbuffer_drain(input, evbuffer_get_length(input));
        hold(req);
        return;
    }
    if (status == 200 && profile_.fault == TDeviceProfile::Fault::UploadEndlessReply) {
        record["status"] = 200;
        record["outcome"] = "answered without end";
        keep(record);
        evbuffer_drain(input, evbuffer_get_length(input));
        startStream(req, THostileBody::endless("<html><body>\n"));
        return;
    }
    if (profile_.fault == TDeviceProfile::Fault::UploadDrop && (firmware || setup)) {
        record["status"] = nullptr;
        record["outcome"] = "connection dropped";
        keep(record);
        dropSoon(req);
        return;
    }
    record["status"] = status;
    switch (status) {
    case 200:
        record["outcome"] = firmware ? "flashing" : "saving";
        keep(record);
        outageAfterReply(req, firmware ? State::Flashing : State::Saving);
        return;
    case 401:
        record["outcome"] = "refused: authorisation";
        keep(record);
        reply(req, 401, "Unauthorized", "<html><body>401 Unauthorized</body></html>\n");
        return;
    case 404:
        record["outcome"] = "refused: no such handler";
        keep(record);
        reply(req, 404, "Not Found", "<html><body>404 Not Found</body></html>\n");
        return;
    case 500:
        record["outcome"] = "refused: internal error";
        keep(record);
        reply(req, 500, "Internal Server Error", "<html><body>500 Internal Server Error</body></html>\n");
        return;
    default:
        record["outcome"] = "refused: bad request";
        keep(record);
        reply(req, 400, "Bad Request", "<html><body>400 Bad Request</body></html>\n");
        return;
    }
}

bool TSimDevice::authorised(evhttp_request* req) const
{
    if (!profile_.needsAuth())
        return true;
    const char* given = evhttp_find_header(evhttp_request_get_input_headers(req), "Authorization");
    if (!given || strncasecmp(given, "Basic ", 6) != 0)
        return false;
    std::string token = given + 6;
    token.erase(0, token.find_first_not_of(' '));
    return token == TDigest::base64(profile_.user + ":" + profile_.password);
}

void TSimDevice::reply(evhttp_request* req, int code, const char* reason, const std::string& body,
                       const char* contentType)
{
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Content-Type", contentType);
    if (code == 401)
        evhttp_add_header(headers, "WWW-Authenticate", "Basic realm=\"Zelmora device\"");
    evbuffer_add(evhttp_request_get_output_buffer(req), body.data(), body.size());
    evhttp_send_reply(req, code, reason, nullptr);
}

void TSimDevice::serveDocument(evhttp_request* req, TDeviceDocument::Kind kind)
{
    TDeviceDocument document;
    document.name = name_;
    document.version = version_;
    document.uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - bootTime_).count();
    document.withModel = profile_.fault != TDeviceProfile::Fault::NoModel;
    document.malformed = profile_.fault == TDeviceProfile::Fault::MalformedXml;
    std::string body = document.build(kind, profile_);
    const bool get = evhttp_request_get_command(req) == EVHTTP_REQ_GET;
    if (!get) {
        reply(req, 200, "OK", body, "text/xml");
        return;
    }
    switch (profile_.fault) {
    case TDeviceProfile::Fault::SlowDrip:
        startDrip(req, std::move(body));
        return;
    case TDeviceProfile::Fault::EndlessBody:
        startStream(req, THostileBody::endless(body));
        return;
    case TDeviceProfile::Fault::HugeDocument:
        startStream(req, THostileBody::huge(body, static_cast<unsigned long long>(profile_.hugeBytes)));
        return;
    case TDeviceProfile::Fault::DeepNesting:
        startStream(req, THostileBody::deep(body, profile_.nestingDepth));
        return;
    case TDeviceProfile::Fault::BinaryGarbage:
        startStream(req, THostileBody::garbage(garbageBytes, static_cast<unsigned>(index_ + 1)));
        return;
    case TDeviceProfile::Fault::StallAfterHeaders:
        stallAfterHeaders(req, body.size());
        return;
    default:
        reply(req, 200, "OK", body, "text/xml");
        return;
    }
}

void TSimDevice::startStream(evhttp_request* req, THostileBody body)
{
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Content-Type", "text/xml");
    // Without a length, evhttp sends the endless body chunked.
    if (!body.endlessBody())
        evhttp_add_header(headers, "Content-Length", std::to_string(body.size()).c_str());
    evhttp_send_reply_start(req, 200, "OK");
    hold(req);
    Pending* pending = pending_.back().get();
    pending->stream = std::make_unique<THostileBody>(std::move(body));
    streamMore(pending);
}

void TSimDevice::onStreamDrained(evhttp_connection*, void* arg)
{
    auto* pending = static_cast<Pending*>(arg);
    pending->device->streamMore(pending);
}

void TSimDevice::streamMore(Pending* pending)
{
    if (pending->stream->done()) {
        if (pending->connection)
            pending->connection->pending = nullptr;
        evhttp_send_reply_end(pending->req);
        pending_.remove_if([pending](const std::unique_ptr<Pending>& p) { return p.get() == pending; });
        return;
    }
    const std::string piece = pending->stream->next(streamPiece);
    evbuffer* chunk = evbuffer_new();
    evbuffer_add(chunk, piece.data(), piece.size());
    // The next piece is made only once this one has left: a slow reader holds up the stream,
    // not the simulator's memory.
    evhttp_send_reply_chunk_with_cb(pending->req, chunk, onStreamDrained, pending);
    evbuffer_free(chunk);
}

void TSimDevice::stallAfterHeaders(evhttp_request* req, std::size_t announced)
{
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Content-Type", "text/xml");
    evhttp_add_header(headers, "Content-Length", std::to_string(announced).c_str());
    evhttp_send_reply_start(req, 200, "OK");
    // Not a byte of the body follows; the connection stays until the reader gives up.
    hold(req);
}

void TSimDevice::takeFirmware(evhttp_request* req, json& record)
{
    evbuffer* input = evhttp_request_get_input_buffer(req);
    const std::size_t size = evbuffer_get_length(input);
    const char* data = reinterpret_cast<const char*>(evbuffer_pullup(input, -1));
    const char* contentType = evhttp_find_header(evhttp_request_get_input_headers(req), "Content-Type");
    TMultipartBody body;
    if (!body.parse(contentType ? contentType : "", std::string_view(data ? data : "", size))) {
        record["error"] = body.error;
        return;
    }
    // The form carries one part; should there be more, the first file counts.
    const TMultipartBody::Part* part = &body.parts.front();
    for (const TMultipartBody::Part& candidate : body.parts) {
        if (!candidate.fileName().empty()) {
            part = &candidate;
            break;
        }
    }
    const std::string* partType = part->header("content-type");
    record["parts"] = body.parts.size();
    record["fieldName"] = part->fieldName();
    record["fileName"] = part->fileName();
    record["partContentType"] = partType ? json(*partType) : json(nullptr);
    record["bytes"] = part->data.size();
    record["sha256"] = TDigest::sha256Hex(part->data.data(), part->data.size());

    std::string next = TFirmwareImage::versionFromImage(part->data.data(), part->data.size());
    std::string source = "image";
    if (next.empty()) {
        next = TFirmwareImage::versionFromFileName(part->fileName());
        source = "file name";
    }
    if (next.empty()) {
        next = version_;
        source = "none";
    }
    record["imageVersion"] = next;
    record["versionSource"] = source;
    nextVersion_ = next;
}

void TSimDevice::takeSetup(evhttp_request* req, json& record)
{
    evbuffer* input = evhttp_request_get_input_buffer(req);
    const std::size_t size = evbuffer_get_length(input);
    const char* data = reinterpret_cast<const char*>(evbuffer_pullup(input, -1));
    record["sha256"] = TDigest::sha256Hex(data ? data : "", size);
    xmlDoc* doc = size ? xmlReadMemory(data, static_cast<int>(size), "setup.xml", nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)
                       : nullptr;
    record["wellFormed"] = doc != nullptr;
    nextName_.clear();
    if (doc) {
        if (const xmlNode* element = findNameElement(xmlDocGetRootElement(doc))) {
            xmlChar* text = xmlNodeGetContent(element);
            nextName_ = text ? reinterpret_cast<const char*>(text) : "";
            xmlFree(text);
        }
        xmlFreeDoc(doc);
    }
    record["deviceName"] = nextName_.empty() ? json(nullptr) : json(nextName_);
}

void TSimDevice::outageAfterReply(evhttp_request* req, State outage)
{
    nextOutage_ = outage;
    evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
    // The outage begins once the reply is out; should the client vanish first, it begins anyway,
    // as the device has its image either way.
    evhttp_request_set_on_complete_cb(req, onReplyComplete, this);
    if (Connection* connection = connectionOf(evhttp_request_get_connection(req)))
        connection->outage = true;
    reply(req, 200, "OK",
          outage == State::Flashing ? "<html><body>Upload OK, flashing...</body></html>\n"
                                    : "<html><body>Setup saved</body></html>\n");
}

void TSimDevice::onReplyComplete(evhttp_request* req, void* arg)
{
    auto* self = static_cast<TSimDevice*>(arg);
    if (Connection* connection = self->connectionOf(evhttp_request_get_connection(req)))
        connection->outage = false;
    self->scheduleOutage();
}

void TSimDevice::scheduleOutage()
{
    if (!outageScheduled_) {
        outageScheduled_ = true;
        timeval now{0, 0};
        evtimer_add(outageStart_, &now);
    }
}

void TSimDevice::onOutageStart(int, short, void* arg)
{
    static_cast<TSimDevice*>(arg)->beginOutage();
}

void TSimDevice::onOutageEnd(int, short, void* arg)
{
    static_cast<TSimDevice*>(arg)->endOutage();
}

void TSimDevice::beginOutage()
{
    // Closing the connections may report a closed upload connection once more; that must not
    // schedule a second outage, so the flag is cleared only afterwards.
    stopListening();
    outageScheduled_ = false;
    state_ = nextOutage_;
    if (state_ == State::Flashing && profile_.fault == TDeviceProfile::Fault::NeverReturns) {
        state_ = State::Down;
        return;
    }
    const int ms = state_ == State::Flashing ? profile_.flashMs : profile_.saveMs;
    timeval delay{ms / 1000, (ms % 1000) * 1000};
    evtimer_add(outageEnd_, &delay);
}

void TSimDevice::endOutage()
{
    if (state_ == State::Flashing) {
        version_ = profile_.fault == TDeviceProfile::Fault::WrongVersion ? profile_.wrongVersion : nextVersion_;
        nextVersion_.clear();
    } else if (state_ == State::Saving) {
        if (!nextName_.empty())
            name_ = nextName_;
        nextName_.clear();
    }
    std::string error;
    if (!listen(error)) {
        // Someone took the port meanwhile: keep trying, as a device would keep booting.
        state_ = State::Rebinding;
        lastError_ = error;
        timeval retry{1, 0};
        evtimer_add(outageEnd_, &retry);
    }
}

void TSimDevice::hold(evhttp_request* req)
{
    auto pending = std::make_unique<Pending>();
    pending->device = this;
    pending->req = req;
    pending->evcon = evhttp_request_get_connection(req);
    // Its connection's record hands over the close.
    pending->connection = connectionOf(pending->evcon);
    if (pending->connection)
        pending->connection->pending = pending.get();
    pending_.push_back(std::move(pending));
}

void TSimDevice::dropSoon(evhttp_request* req)
{
    evhttp_connection* evcon = evhttp_request_get_connection(req);
    bufferevent* bev = evhttp_connection_get_bufferevent(evcon);
    hold(req);
    ++droppedConnections_;
    resetOnClose(bufferevent_getfd(bev));
    // Deferred, so the connection is torn down by its own error path once this callback has returned.
    bufferevent_trigger_event(bev, BEV_EVENT_ERROR | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
}

void TSimDevice::startDrip(evhttp_request* req, std::string body)
{
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Content-Type", "text/xml");
    // A stated length, so the reader knows it has not got everything yet.
    evhttp_add_header(headers, "Content-Length", std::to_string(body.size()).c_str());
    evhttp_send_reply_start(req, 200, "OK");
    hold(req);
    Pending* pending = pending_.back().get();
    pending->body = std::move(body);
    pending->timer = evtimer_new(base_, onDripTimer, pending);
    drip(pending);
}

void TSimDevice::onDripTimer(int, short, void* arg)
{
    auto* pending = static_cast<Pending*>(arg);
    pending->device->drip(pending);
}

void TSimDevice::drip(Pending* pending)
{
    const std::size_t piece =
        std::min(static_cast<std::size_t>(profile_.dripBytes), pending->body.size() - pending->offset);
    evbuffer* chunk = evbuffer_new();
    evbuffer_add(chunk, pending->body.data() + pending->offset, piece);
    evhttp_send_reply_chunk(pending->req, chunk);
    evbuffer_free(chunk);
    pending->offset += piece;
    if (pending->offset < pending->body.size()) {
        timeval delay{profile_.dripMs / 1000, (profile_.dripMs % 1000) * 1000};
        evtimer_add(pending->timer, &delay);
        return;
    }
    if (pending->connection)
        pending->connection->pending = nullptr;
    evhttp_send_reply_end(pending->req);
    event_free(pending->timer);
    pending_.remove_if([pending](const std::unique_ptr<Pending>& p) { return p.get() == pending; });
}

void TSimDevice::pendingClosed(Pending* pending)
{
    if (pending->timer)
        event_free(pending->timer);
    // A request whose connection failed is handed over to us; one still attached goes with its connection.
    if (evhttp_request_get_connection(pending->req) == nullptr)
        evhttp_request_free(pending->req);
    pending_.remove_if([pending](const std::unique_ptr<Pending>& p) { return p.get() == pending; });
}

// Every connection of the web server gets its record here, before evhttp has made the
// connection around the bufferevent; the connection is hooked once this turn of the loop is over.
bufferevent* TSimDevice::makeConnectionBufferevent(event_base* base, void* arg)
{
    auto* self = static_cast<TSimDevice*>(arg);
    bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!bev)
        return nullptr;
    auto connection = std::make_unique<Connection>();
    connection->device = self;
    connection->bev = bev;
    connection->watch = evbuffer_add_cb(bufferevent_get_input(bev), onConnectionInput, connection.get());
    // A record left at this address could only be stale: the new one takes its place.
    self->connections_[bev] = std::move(connection);
    // Should evhttp give the connection up before it is hooked, the bufferevent stays until then.
    bufferevent_incref(bev);
    self->unarmed_.push_back(bev);
    event_active(self->arm_, EV_TIMEOUT, 0);
    return bev;
}

void TSimDevice::onArm(int, short, void* arg)
{
    static_cast<TSimDevice*>(arg)->armConnections();
}

void TSimDevice::armConnections()
{
    std::vector<bufferevent*> born;
    born.swap(unarmed_);
    for (bufferevent* bev : born) {
        auto it = connections_.find(bev);
        if (it != connections_.end() && !it->second->evcon && !hook(*it->second))
            forget(*it->second);
        bufferevent_decref(bev);
    }
}

// evhttp's connection is its bufferevent's callback argument. False when evhttp has already let
// go of it, which clears the callbacks.
bool TSimDevice::hook(Connection& connection)
{
    void* evcon = nullptr;
    bufferevent_getcb(connection.bev, nullptr, nullptr, nullptr, &evcon);
    if (!evcon)
        return false;
    connection.evcon = static_cast<evhttp_connection*>(evcon);
    evhttp_connection_set_closecb(connection.evcon, onConnectionClosed, &connection);
    return true;
}

TSimDevice::Connection* TSimDevice::connectionOf(evhttp_connection* evcon)
{
    if (!evcon)
        return nullptr;
    auto it = connections_.find(evhttp_connection_get_bufferevent(evcon));
    return it == connections_.end() ? nullptr : it->second.get();
}

// The one close callback of every connection: evhttp calls it once, when the connection goes,
// whichever side ends it.
void TSimDevice::onConnectionClosed(evhttp_connection*, void* arg)
{
    auto* connection = static_cast<Connection*>(arg);
    connection->device->connectionClosed(*connection);
}

void TSimDevice::connectionClosed(Connection& connection)
{
    evhttp_connection_set_closecb(connection.evcon, nullptr, nullptr);
    endUpload(connection);
    if (connection.pending)
        pendingClosed(connection.pending);
    if (connection.outage)
        scheduleOutage();
    forget(connection);
}

void TSimDevice::forget(Connection& connection)
{
    bufferevent* bev = connection.bev;
    if (connection.watch)
        evbuffer_remove_cb_entry(bufferevent_get_input(bev), connection.watch);
    connections_.erase(bev);
}

void TSimDevice::onConnectionInput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg)
{
    if (info->n_added == 0)
        return;
    auto* connection = static_cast<Connection*>(arg);
    connection->device->takeInput(*connection, buffer, info->n_added);
}

void TSimDevice::takeInput(Connection& connection, evbuffer* input, std::size_t added)
{
    if (!connection.evcon)
        hook(connection);
    const bool begun = !connection.uploading && beginIfPost(connection, input);
    if (connection.uploading && profile_.fault == TDeviceProfile::Fault::UploadStall && !connection.stalled) {
        if (begun)
            connection.scan(input, 0);
        else if (!connection.inBody)
            connection.scan(input, evbuffer_get_length(input) - added);
        else
            connection.bodyBytes += added;
        if (connection.inBody && connection.bodyBytes >= static_cast<std::size_t>(profile_.stallAfterBytes))
            stallUpload(connection);
    }
    if (profile_.fault != TDeviceProfile::Fault::UploadDrop || connection.dropped)
        return;
    connection.carried += added;
    if (connection.carried <= static_cast<std::size_t>(profile_.dropAfterBytes))
        return;
    connection.dropped = true;
    ++droppedConnections_;
    resetOnClose(bufferevent_getfd(connection.bev));
    bufferevent_disable(connection.bev, EV_READ);
    bufferevent_trigger_event(connection.bev, BEV_EVENT_ERROR | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
}

// A request starts at the front of the input, as evhttp takes each one off before the next.
bool TSimDevice::beginIfPost(Connection& connection, evbuffer* input)
{
    char start[5];
    if (connection.uploading || evbuffer_copyout(input, start, sizeof start) != sizeof start ||
        std::memcmp(start, "POST ", sizeof start) != 0)
        return false;
    connection.uploading = true;
    gauge_.begin();
    return true;
}

void TSimDevice::endUpload(Connection& connection)
{
    if (!connection.uploading)
        return;
    connection.uploading = false;
    gauge_.end();
    connection.head.clear();
    connection.lineLength = 0;
    connection.inBody = false;
    connection.bodyBytes = 0;
}

// upload-stall: the device reads no more of the body and never answers; the client's sending
// stops once the socket buffers are full. The upload stays in flight until the client leaves.
void TSimDevice::stallUpload(Connection& connection)
{
    connection.stalled = true;
    bufferevent_disable(connection.bev, EV_READ);
    keep(stalledRecord(connection));
    watchForLeaving(connection);
}

json TSimDevice::stalledRecord(const Connection& connection) const
{
    const std::string& head = connection.head;
    const std::string line = head.substr(0, head.find_first_of("\r\n"));
    const std::size_t from = std::min(line.find(' '), line.size());
    std::string target = line.substr(from + (from < line.size() ? 1 : 0));
    target = target.substr(0, target.find(' '));
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path.empty())
        path = "/";
    const json length = headerIn(head, "Content-Length");
    json record = {{"kind", path == profile_.uploadPath ? "firmware"
                            : path == "/setup.xml"      ? "setup"
                                                        : "other"},
                   {"path", path},
                   {"contentType", headerIn(head, "Content-Type")},
                   {"authorization", headerIn(head, "Authorization")},
                   {"contentLength", nullptr},
                   {"bodyBytes", connection.bodyBytes},
                   {"status", nullptr},
                   {"outcome", "stalled"}};
    if (length.is_string() && !length.get<std::string>().empty() &&
        length.get<std::string>().find_first_not_of("0123456789") == std::string::npos)
        record["contentLength"] = std::strtoll(length.get<std::string>().c_str(), nullptr, 10);
    return record;
}

// Nothing is read from a stalled connection, so evhttp would not see its client go: it is looked
// for here. A client's close may wait behind the body it could not send and never arrive; then
// keep-alive probes find out once the client's side has ended, as they meet a reset.
void TSimDevice::watchForLeaving(Connection& connection)
{
    if (connection.leaveCheck)
        return;
    const int fd = bufferevent_getfd(connection.bev);
    const int on = 1;
    const int idle = 10;
    const int interval = 5;
    const int probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    connection.leaveCheck = event_new(base_, -1, EV_PERSIST, onLeaveCheck, &connection);
    event_add(connection.leaveCheck, &leaveCheckInterval);
}

void TSimDevice::onLeaveCheck(int, short, void* arg)
{
    auto* connection = static_cast<Connection*>(arg);
    pollfd socket{bufferevent_getfd(connection->bev), POLLRDHUP, 0};
    if (poll(&socket, 1, 0) <= 0 || !(socket.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return;
    event_del(connection->leaveCheck);
    // evhttp tears the connection down as if it had read the end itself.
    bufferevent_trigger_event(connection->bev, BEV_EVENT_EOF | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
}

void TSimDevice::onBlackholeAccept(evconnlistener*, int fd, sockaddr*, int, void* arg)
{
    auto* self = static_cast<TSimDevice*>(arg);
    bufferevent* bev = bufferevent_socket_new(self->base_, fd, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) {
        close(fd);
        return;
    }
    bufferevent_setcb(bev, onBlackholeRead, nullptr, onBlackholeEvent, self);
    bufferevent_enable(bev, EV_READ);
    self->blackholeConnections_.insert(bev);
}

void TSimDevice::onBlackholeRead(bufferevent* bev, void*)
{
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer_drain(input, evbuffer_get_length(input));
}

void TSimDevice::onBlackholeEvent(bufferevent* bev, short what, void* arg)
{
    if (!(what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)))
        return;
    auto* self = static_cast<TSimDevice*>(arg);
    self->blackholeConnections_.erase(bev);
    bufferevent_free(bev);
}

void TSimDevice::keep(const json& record)
{
    if (uploads_.size() >= maxRecordedUploads) {
        uploads_.erase(uploads_.begin());
        ++uploadsForgotten_;
    }
    uploads_.push_back(record);
}

void TSimDevice::countGet(const std::string& path)
{
    if (gets_.size() >= maxDistinctPaths && gets_.count(path) == 0)
        ++gets_["(other)"];
    else
        ++gets_[path];
}

json TSimDevice::describe() const
{
    json device = {
        {"index", index_},
        {"address", profile_.address},
        {"port", port_},
        {"family", profile_.family->key},
        {"model", profile_.model},
        {"name", name_},
        {"version", version_},
        {"mac", profile_.mac.empty() ? json(nullptr) : json(profile_.mac)},
        {"imei", profile_.imei.empty() ? json(nullptr) : json(profile_.imei)},
        {"document", profile_.servesValues ? "values" : "setup"},
        {"uploadPath", profile_.uploadPath},
        {"user", profile_.needsAuth() ? json(profile_.user) : json(nullptr)},
        {"password", profile_.needsAuth() ? json(profile_.password) : json(nullptr)},
        {"flashMs", profile_.flashMs},
        {"saveMs", profile_.saveMs},
        {"fault", TDeviceProfile::faultName(profile_.fault)},
        {"udpAnswer", TDeviceProfile::udpAnswerName(profile_.udpAnswer)},
        {"state", stateName(state_)},
        {"boots", boots_},
        {"gets", gets_},
        {"uploads", uploads_},
        {"droppedConnections", droppedConnections_},
        {"openConnections", connections_.size()},
        {"uploadsForgotten", uploadsForgotten_},
    };
    if (!lastError_.empty())
        device["lastError"] = lastError_;
    return device;
}
