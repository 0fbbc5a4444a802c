/*
 * Runs UDP device searches and setup sends for caller-chosen context keys, each on a thread of its
 * own, and reports their ends through the notification table. Search() and SendSetup() check the
 * engine state under the mutex, fill an Operation and hand it to Start(). The thread then runs
 * RunSearch or RunSetup. That ends in FinishSearch, FinishSetup or Fail, or it returns silently
 * after a cancel. Those three take notifyMutex before the engine mutex, store the outcome in the
 * context, clear its running operation and call the notification outside the engine mutex.
 * FoundCount and NextEntry read back the entries of the reported context, and Forget cancels and
 * drops a context.
 */
#include "TSearchEngine.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <tuple>

namespace zlmapi {

using Clock = std::chrono::steady_clock;

// What one search or setup thread shares with the engine: its wake descriptor, the cancel and
// finished flags, and the inputs copied at start, so the thread never reads engine fields that
// later calls may change.
struct TSearchEngine::Operation
{
    // Runs when the last owner lets go: the thread's lambda, the threads list or the context's
    // running pointer. The descriptor is normally already closed by CloseWake by then.
    ~Operation()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // Wakes the thread out of its wait; it then ends without a notification. With the engine's mutex held.
    void Cancel()
    {
        cancelled = true;
        if (wakeFd < 0)
            return;
        // Writing to the eventfd makes it readable, which waitFor reports as Cancelled. The result
        // is ignored; cancelled is set anyway and RunSearch also checks it between resolves.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    // The thread waits no more: its descriptors are all closed before anyone hears of the end.
    // With the engine's mutex held.
    void CloseWake()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
        // With -1, a later Cancel skips the write and the destructor skips the close, so a
        // descriptor number that has since been reused is never touched.
        wakeFd = -1;
    }

    // Taken from nextOperationId in Start.
    uint64_t id = 0;
    void* context = nullptr;
    // Chooses RunSetup over RunSearch, and setupError over searchError in Fail.
    bool setup = false;
    int wakeFd = -1;
    // Atomic because the thread reads it without the engine mutex.
    std::atomic<bool> cancelled{false};
    // Set by the thread as its very last step; ReapThreads joins only threads that have set it.
    std::atomic<bool> finished{false};

    // Random per operation; any answer that carries another id is dropped.
    uint32_t requestId = 0;
    int parameter = 0;
    // search
    std::vector<TSearchTargets::Target> targets;
    std::string application;
    int windowMs = 0;
    // setup send
    TSearchProtocol::SetupRequest request;
    // Where the device's search answer came from; the setup is sent there.
    sockaddr_in to{};
    int timeoutMs = 0;
};

namespace {

// Per thread, so LastError returns the failure of the calling thread's own last refused call,
// whatever other threads do.
thread_local ZlmErrorRecord t_lastError{};
// Set on the library thread while it runs a searchDone notification: zlmFoundCount and
// zlmNextEntry then read that context's answers, whatever other searches end meanwhile.
thread_local bool t_reporting = false;
thread_local void* t_reportedContext = nullptr;

// Placeholders installed by Startup so that each notification has a target before SetTable. The
// callers still check for null, because SetTable copies whatever table it is given.
void noNotify(void*) {}
void noErrorNotify(void*, const ZlmErrorRecord*) {}

// Truncates to AWidth - 1 bytes and always terminates, so AWidth must be at least 1; width 4 with
// "abcdef" gives "abc".
void copyText(char* ATarget, size_t AWidth, const std::string& AText)
{
    const size_t n = std::min(AText.size(), AWidth - 1);
    std::memcpy(ATarget, AText.data(), n);
    ATarget[n] = '\0';
}

ZlmErrorRecord makeError(int ACode, int ASystemError, const std::string& ADetail, const std::string& AMessage)
{
    ZlmErrorRecord record{};
    record.systemError = ASystemError;
    record.code = ACode;
    copyText(record.detail, sizeof record.detail, ADetail);
    copyText(record.message, sizeof record.message, AMessage);
    return record;
}

// Records the error for this thread and returns -1, the failure result of the public calls.
int refuse(int ACode, const std::string& ADetail, const std::string& AMessage, int ASystemError = 0)
{
    t_lastError = makeError(ACode, ASystemError, ADetail, AMessage);
    return -1;
}

// A single generator serves every thread and is seeded once; the mutex serialises it because
// mt19937 has no locking of its own.
uint32_t randomRequestId()
{
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<uint32_t>(generator());
}

// One UDP socket on any address and a free port, allowed to broadcast, with room for the
// answers of many devices arriving at once.
int openSocket()
{
    // Non-blocking, so the receive loops can drain the socket until recv fails instead of
    // blocking.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const int buffer = 4 * 1024 * 1024;
    // SO_RCVBUFFORCE may exceed the system maximum but needs privilege on Linux; when it fails,
    // SO_RCVBUF is tried, which the kernel caps. errno is saved across close so the caller's
    // systemText reports the setsockopt error.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port; the devices answer to it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

enum class Wait { Readable, Cancelled, TimedOut };

// Polls the socket and the wake descriptor until AUntil. The wake descriptor is checked first, so
// a cancel wins over pending data. One millisecond is added so the poll does not end just before
// the deadline and spin: with 250.4 ms left, count is 250 and poll waits 251. The 60000 cap keeps
// the value within int. EINTR loops again; any other poll error counts as timed out.
Wait waitFor(int AFd, int AWakeFd, Clock::time_point AUntil)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(AUntil - Clock::now()).count();
        if (left <= 0)
            return Wait::TimedOut;
        pollfd fds[2] = {{AFd, POLLIN, 0}, {AWakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left + 1, 60000)));
        if (n < 0 && errno != EINTR)
            return Wait::TimedOut;
        if (n > 0 && fds[1].revents)
            return Wait::Cancelled;
        if (n > 0 && fds[0].revents)
            return Wait::Readable;
    }
}

std::string systemText(int AError)
{
    return std::strerror(AError);
}

} // namespace

// A function-local static, created on the first call and destroyed at process exit.
TSearchEngine& TSearchEngine::Instance()
{
    static TSearchEngine engine;
    return engine;
}

// Cancels every thread under the lock, then joins outside it, because each thread takes the mutex
// in its final step. A thread that is destroying the engine itself is detached, since joining
// itself would throw.
TSearchEngine::~TSearchEngine()
{
    decltype(threads) running;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& entry : threads)
            entry.second->Cancel();
        running.swap(threads);
    }
    for (auto& entry : running) {
        if (entry.first.get_id() == std::this_thread::get_id())
            entry.first.detach();
        else if (entry.first.joinable())
            entry.first.join();
    }
}

// Only the first call resets the table and reads ZLM_SEARCH_WINDOW_MS. A value that is zero,
// negative or not a number (atoi gives 0) leaves the window unchanged.
int TSearchEngine::Startup()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (started)
        return 0;
    started = true;
    table = {noNotify, noNotify, noErrorNotify, noErrorNotify};
    if (const char* window = std::getenv("ZLM_SEARCH_WINDOW_MS")) {
        const int value = std::atoi(window);
        if (value > 0)
            searchWindowMs = value;
    }
    return 0;
}

int TSearchEngine::GetTable(ZlmNotifyTable* ATable)
{
    if (!ATable)
        return -1;
    std::lock_guard<std::mutex> guard(mutex);
    *ATable = table;
    return 0;
}

int TSearchEngine::SetTable(const ZlmNotifyTable* ATable)
{
    if (!ATable)
        return -1;
    std::lock_guard<std::mutex> guard(mutex);
    table = *ATable;
    return 0;
}

// A port outside 1..65535 falls back to ZLM_DEFAULT_SEARCH_PORT, and null strings become empty. An
// empty unicast address adds no unicast target.
int TSearchEngine::Configure(const char* AAddress, int ANumber, const char* AName)
{
    std::lock_guard<std::mutex> guard(mutex);
    unicastAddress = AAddress ? AAddress : "";
    port = ANumber > 0 && ANumber <= 65535 ? static_cast<uint16_t>(ANumber) : ZLM_DEFAULT_SEARCH_PORT;
    applicationName = AName ? AName : "";
    return 0;
}

// Copied into the next setup request and cleared once that send starts; a failed start leaves them
// for the next try.
int TSearchEngine::SetOptions(int AValue1, int AValue2, int AValue3, int AValue4)
{
    std::lock_guard<std::mutex> guard(mutex);
    options[0] = AValue1;
    options[1] = AValue2;
    options[2] = AValue3;
    options[3] = AValue4;
    return 0;
}

int TSearchEngine::SetSearchWindow(int AMilliseconds)
{
    std::lock_guard<std::mutex> guard(mutex);
    const int previous = searchWindowMs;
    // Zero or negative restores the default; the previous value is returned either way.
    searchWindowMs = AMilliseconds > 0 ? AMilliseconds : ZLM_DEFAULT_SEARCH_WINDOW_MS;
    return previous;
}

int TSearchEngine::SetSetupTimeout(int AMilliseconds)
{
    std::lock_guard<std::mutex> guard(mutex);
    const int previous = setupTimeoutMs;
    setupTimeoutMs = AMilliseconds > 0 ? AMilliseconds : ZLM_DEFAULT_SETUP_TIMEOUT_MS;
    return previous;
}

// Parse here only validates the list. The text is stored and parsed again at each search with the
// port current then. A bad list returns -1 and keeps the previous one, without setting the
// thread's error record.
int TSearchEngine::SetSearchTargets(const char* AList)
{
    std::lock_guard<std::mutex> guard(mutex);
    const std::string list = AList ? AList : "";
    // A list of nothing but spaces, tabs and commas counts as no list.
    if (list.find_first_not_of(" \t,") == std::string::npos) {
        hasTargetList = false;
        targetList.clear();
        return 0;
    }
    if (!TSearchTargets::Parse(list, port))
        return -1;
    hasTargetList = true;
    targetList = list;
    return 0;
}

int TSearchEngine::LastError(ZlmErrorRecord* ARecord)
{
    if (!ARecord)
        return -1;
    *ARecord = t_lastError;
    return 0;
}

int TSearchEngine::Search(int AParameter, void* AContext)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!started)
        return refuse(ZLM_ERROR_NOT_STARTED, {}, "Device library not started");
    // operator[] creates the context on first use, even when the call is then refused. Each
    // context allows one running operation, while other contexts may run at the same time.
    Context& context = contexts[AContext];
    if (context.running)
        return refuse(ZLM_ERROR_BUSY, {}, "Search or setup send already running");

    // An explicit list replaces the broadcasts and the unicast target; the environment is read
    // at every search so that a test or a routed network can change it without a restart.
    std::string list = targetList;
    if (!hasTargetList) {
        const char* environment = std::getenv("ZLM_SEARCH_TARGETS");
        list = environment ? environment : "";
        if (list.find_first_not_of(" \t,") == std::string::npos)
            list.clear();
    }
    auto operation = std::make_shared<Operation>();
    if (!list.empty()) {
        auto parsed = TSearchTargets::Parse(list, port);
        if (!parsed)
            return refuse(ZLM_ERROR_BAD_TARGETS, list, "Bad search target list");
        operation->targets = std::move(*parsed);
    } else {
        // Without a list, the search goes to the broadcast addresses plus the configured unicast
        // address, if any.
        operation->targets = TSearchTargets::Broadcasts(port);
        if (!unicastAddress.empty())
            operation->targets.push_back({unicastAddress, port});
    }
    // Reached when Broadcasts returns nothing and no unicast address is set.
    if (operation->targets.empty())
        return refuse(ZLM_ERROR_NO_TARGETS, {}, "No search target");

    operation->context = AContext;
    operation->parameter = AParameter;
    operation->application = applicationName;
    operation->windowMs = searchWindowMs;
    return Start(operation);
}

// Finds the search record by comparing entry addresses across all contexts, so only pointers
// handed out by NextEntry match; a null AEntry never matches. The token and the answering address
// come from that record.
int TSearchEngine::SendSetup(ZlmDeviceEntry* AEntry, int AParameter, void* AContext)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!started)
        return refuse(ZLM_ERROR_NOT_STARTED, {}, "Device library not started");
    const Found* found = nullptr;
    for (const auto& entry : contexts) {
        for (const auto& candidate : entry.second.found) {
            if (&candidate->entry == AEntry)
                found = candidate.get();
        }
    }
    if (!AEntry || !found)
        return refuse(ZLM_ERROR_UNKNOWN_ENTRY, {}, "Unknown device entry");
    // The busy check applies to the sending context, which need not be the context whose search
    // found the entry.
    if (contexts[AContext].running)
        return refuse(ZLM_ERROR_BUSY, {}, "Search or setup send already running");

    auto operation = std::make_shared<Operation>();
    operation->setup = true;
    operation->context = AContext;
    operation->parameter = AParameter;
    operation->request.token = found->token;
    operation->request.parameter = AParameter;
    std::copy(std::begin(options), std::end(options), operation->request.options);
    operation->request.entry = *AEntry; // the caller may change its entry while the send runs
    operation->to = found->from;
    operation->timeoutMs = setupTimeoutMs;
    const int result = Start(operation);
    if (result == 0)
        std::fill(std::begin(options), std::end(options), 0);
    return result;
}

// Called with the mutex held.
int TSearchEngine::Start(const std::shared_ptr<Operation>& AOperation)
{
    // Created before the thread exists, so a Cancel can wake the thread from its first wait.
    AOperation->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (AOperation->wakeFd < 0)
        return refuse(ZLM_ERROR_THREAD, {}, "Cannot start a library thread", errno);
    AOperation->id = nextOperationId++;
    AOperation->requestId = randomRequestId();
    AOperation->request.requestId = AOperation->requestId;
    // Joins finished threads first, so the list does not grow with every operation.
    ReapThreads();
    try {
        std::thread thread([this, AOperation] {
            if (AOperation->setup)
                RunSetup(AOperation);
            else
                RunSearch(AOperation);
            {
                std::lock_guard<std::mutex> guard(mutex);
                // Closes under the mutex, so it cannot race with a Cancel writing to the
                // descriptor.
                AOperation->CloseWake(); // also after a cancel, which ends without a notification
            }
            // Set after the lock is released, so the join in ReapThreads waits only for a thread
            // that needs nothing more.
            AOperation->finished = true;
        });
        threads.emplace_back(std::move(thread), AOperation);
    } catch (const std::system_error& error) {
        return refuse(ZLM_ERROR_THREAD, {}, "Cannot start a library thread", error.code().value());
    }
    // Set while the mutex is still held. The thread's Finish* or Fail call waits for the mutex, so
    // it always sees this operation as running and does not drop the result.
    contexts[AOperation->context].running = AOperation;
    return 0;
}

// Joins the threads that are done; called with the mutex held, which they no longer need.
void TSearchEngine::ReapThreads()
{
    for (auto it = threads.begin(); it != threads.end();) {
        if (!it->second->finished) {
            ++it;
            continue;
        }
        if (it->first.get_id() == std::this_thread::get_id())
            it->first.detach();
        else
            it->first.join();
        it = threads.erase(it);
    }
}

// Resolves each target, skipping those that fail and keeping the first failed host for the error.
// Cancel is checked between resolves because the wake descriptor is not watched there.
void TSearchEngine::RunSearch(const std::shared_ptr<Operation>& AOperation)
{
    std::vector<sockaddr_in> addresses;
    std::string unresolved;
    for (const auto& target : AOperation->targets) {
        if (AOperation->cancelled)
            return;
        if (auto address = TSearchTargets::Resolve(target))
            addresses.push_back(*address);
        else if (unresolved.empty())
            unresolved = target.host;
    }
    if (addresses.empty())
        return Fail(AOperation, makeError(ZLM_ERROR_RESOLVE, 0, unresolved, "Cannot resolve the search targets"));

    const int fd = openSocket();
    if (fd < 0) {
        const int error = errno;
        return Fail(AOperation, makeError(ZLM_ERROR_SOCKET, error, systemText(error), "Cannot open a UDP socket"));
    }

    const auto request = TSearchProtocol::Encode(
        TSearchProtocol::SearchRequest{AOperation->requestId, AOperation->parameter, AOperation->application});
    // One target that cannot be reached (a network without a route) must not hide the others.
    int sent = 0;
    int lastError = 0;
    std::string failedTarget;
    for (const auto& address : addresses) {
        if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == static_cast<ssize_t>(request.size())) {
            ++sent;
        } else {
            lastError = errno;
            failedTarget = TSearchTargets::ToString(address) + ":" + std::to_string(ntohs(address.sin_port));
        }
    }
    // Fails only when no datagram went out; the error and target named are those of the last
    // failing address.
    if (sent == 0) {
        ::close(fd);
        return Fail(AOperation, makeError(ZLM_ERROR_SEND, lastError, failedTarget + ": " + systemText(lastError),
                                          "Cannot send the search request"));
    }

    FoundList found;
    // Keyed by token, address and HTTP port.
    std::set<std::tuple<uint64_t, std::string, uint16_t>> seen;
    // The answer window is counted from after the requests were sent.
    const auto until = Clock::now() + std::chrono::milliseconds(AOperation->windowMs);
    // UDP truncates a longer datagram to this size before Decode sees it.
    uint8_t buffer[2048];
    for (;;) {
        const Wait wait = waitFor(fd, AOperation->wakeFd, until);
        if (wait == Wait::Cancelled) {
            ::close(fd);
            return;
        }
        if (wait == Wait::TimedOut)
            break;
        // Drains every queued datagram until recvfrom fails on the empty non-blocking socket, then
        // waits again.
        for (;;) {
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (n < 0)
                break;
            std::optional<TSearchProtocol::SearchAnswer> accepted =
                AcceptAnswer(buffer, static_cast<size_t>(n), AOperation->requestId, from);
            // Once MaxFound is reached, later answers are still read, so the socket drains, but
            // they are dropped.
            if (!accepted || found.size() >= MaxFound)
                continue;
            const TSearchProtocol::SearchAnswer& answer = *accepted;
            // A device reached through more than one target answers more than once.
            if (!seen.emplace(answer.token, answer.entry.address, answer.entry.httpPort).second)
                continue;
            auto record = std::make_unique<Found>();
            record->entry = answer.entry;
            record->token = answer.token;
            record->from = from;
            found.push_back(std::move(record));
        }
    }
    ::close(fd);
    // Reached only on time-out; a cancel returned earlier without any notification.
    FinishSearch(AOperation, std::move(found));
}

// Drops datagrams that fail to decode or that answer another request.
std::optional<TSearchProtocol::SearchAnswer> TSearchEngine::AcceptAnswer(const uint8_t* AData, size_t ASize,
                                                                         uint32_t ARequestId, const sockaddr_in& AFrom)
{
    TSearchProtocol::SearchAnswer answer;
    if (!TSearchProtocol::Decode(AData, ASize, answer) || answer.requestId != ARequestId)
        return std::nullopt;
    // A device without an address of its own is reached where it answered from.
    if (answer.entry.address[0] == '\0')
        copyText(answer.entry.address, sizeof answer.entry.address, TSearchTargets::ToString(AFrom));
    // Forces termination even when Decode filled the whole field.
    answer.entry.address[sizeof answer.entry.address - 1] = '\0';
    return answer;
}

// Resends every timeoutMs / 3 until a matching answer or the deadline. With 3000 ms it sends at 0,
// 1000 and 2000 and gives up at 3000. The interval is at least 1 ms, so a tiny time-out cannot
// spin.
void TSearchEngine::RunSetup(const std::shared_ptr<Operation>& AOperation)
{
    const int fd = openSocket();
    if (fd < 0) {
        const int error = errno;
        return Fail(AOperation, makeError(ZLM_ERROR_SOCKET, error, systemText(error), "Cannot open a UDP socket"));
    }
    const std::string target =
        TSearchTargets::ToString(AOperation->to) + ":" + std::to_string(ntohs(AOperation->to.sin_port));
    const auto datagram = TSearchProtocol::Encode(AOperation->request);
    // Sent up to three times within the time-out, in case a datagram is lost.
    const auto interval = std::chrono::milliseconds(std::max(1, AOperation->timeoutMs / 3));
    const auto until = Clock::now() + std::chrono::milliseconds(AOperation->timeoutMs);
    auto nextSend = Clock::now();
    uint8_t buffer[2048];
    for (;;) {
        const auto now = Clock::now();
        if (now >= until)
            break;
        if (now >= nextSend) {
            if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&AOperation->to),
                         sizeof AOperation->to) != static_cast<ssize_t>(datagram.size())) {
                const int error = errno;
                ::close(fd);
                return Fail(AOperation, makeError(ZLM_ERROR_SEND, error, target + ": " + systemText(error),
                                                  "Cannot send the setup"));
            }
            nextSend += interval;
        }
        // Wakes for the next resend or the deadline, whichever comes first; a time-out loops back
        // to send or to stop.
        const Wait wait = waitFor(fd, AOperation->wakeFd, std::min(nextSend, until));
        if (wait == Wait::Cancelled) {
            ::close(fd);
            return;
        }
        if (wait != Wait::Readable)
            continue;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            TSearchProtocol::SetupAnswer answer;
            // An answer must match both the request id and the token; anything else is ignored and
            // the loop keeps reading.
            if (!TSearchProtocol::Decode(buffer, static_cast<size_t>(n), answer) ||
                answer.requestId != AOperation->requestId || answer.token != AOperation->request.token)
                continue;
            ::close(fd);
            // Status 0 is success. Any other status fails with the device's message, or a default
            // one when it sent none.
            if (answer.status == 0)
                return FinishSetup(AOperation);
            const std::string message = answer.message.empty() ? "Setup refused by the device" : answer.message;
            return Fail(AOperation, makeError(ZLM_ERROR_REFUSED, 0, target, message));
        }
    }
    ::close(fd);
    Fail(AOperation, makeError(ZLM_ERROR_NO_ANSWER, 0, target, "No answer from the device"));
}

// notifyMutex comes first, so notifications never run at once and Forget can wait for one in
// progress. It is recursive, so a notification that calls Forget on this thread does not deadlock.
// Results are dropped when Forget erased the context or another operation replaced this one.
void TSearchEngine::FinishSearch(const std::shared_ptr<Operation>& AOperation, FoundList AFound)
{
    std::lock_guard<std::recursive_mutex> order(notifyMutex);
    ZlmNotifyProc notify = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        AOperation->CloseWake();
        auto it = contexts.find(AOperation->context);
        if (it == contexts.end() || it->second.running != AOperation)
            return; // forgotten meanwhile
        // The swap puts the new list in and the old one into AFound; the cursor restarts for
        // NextEntry.
        it->second.found.swap(AFound);
        it->second.cursor = 0;
        it->second.running.reset();
        // Lets FoundCount and NextEntry, called outside any notification, read this context.
        lastReported = AOperation->context;
        lastReportedValid = true;
        notify = table.searchDone;
    }
    AFound.clear(); // the context's previous entries, out of the lock
    // Makes reads made during the callback on this thread go to this context, even if another
    // search finishes meanwhile.
    t_reporting = true;
    t_reportedContext = AOperation->context;
    if (notify)
        notify(AOperation->context);
    t_reporting = false;
    t_reportedContext = nullptr;
}

// Like FinishSearch without results; the reported context is unchanged.
void TSearchEngine::FinishSetup(const std::shared_ptr<Operation>& AOperation)
{
    std::lock_guard<std::recursive_mutex> order(notifyMutex);
    ZlmNotifyProc notify = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        AOperation->CloseWake();
        auto it = contexts.find(AOperation->context);
        if (it == contexts.end() || it->second.running != AOperation)
            return;
        it->second.running.reset();
        notify = table.setupDone;
    }
    if (notify)
        notify(AOperation->context);
}

// Picks setupError or searchError by kind of operation, under the same stale-operation check as
// the finish calls.
void TSearchEngine::Fail(const std::shared_ptr<Operation>& AOperation, const ZlmErrorRecord& ARecord)
{
    std::lock_guard<std::recursive_mutex> order(notifyMutex);
    ZlmErrorProc notify = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        AOperation->CloseWake();
        auto it = contexts.find(AOperation->context);
        if (it == contexts.end() || it->second.running != AOperation)
            return;
        it->second.running.reset();
        notify = AOperation->setup ? table.setupError : table.searchError;
    }
    const ZlmErrorRecord record = ARecord; // valid for the duration of the call only
    if (notify)
        notify(AOperation->context, &record);
}

// Inside a searchDone notification on this thread, that context; otherwise the last context whose
// search finished, unless Forget dropped it. Called with the mutex held; null once the context is
// erased.
TSearchEngine::Context* TSearchEngine::ReportedContext()
{
    void* key = nullptr;
    if (t_reporting)
        key = t_reportedContext;
    else if (lastReportedValid)
        key = lastReported;
    else
        return nullptr;
    auto it = contexts.find(key);
    return it == contexts.end() ? nullptr : &it->second;
}

int TSearchEngine::FoundCount()
{
    std::lock_guard<std::mutex> guard(mutex);
    Context* context = ReportedContext();
    if (!context)
        return 0;
    // Resets the cursor, so each FoundCount restarts the NextEntry iteration.
    context->cursor = 0;
    return static_cast<int>(context->found.size());
}

// Returns 0 with the next entry, or 1 at the end, on a null argument or without a context. The
// pointer lives until the context's next search replaces the list, or Forget drops it.
int TSearchEngine::NextEntry(ZlmDeviceEntry** AEntry)
{
    if (!AEntry)
        return 1;
    std::lock_guard<std::mutex> guard(mutex);
    Context* context = ReportedContext();
    if (!context || context->cursor >= context->found.size())
        return 1;
    *AEntry = &context->found[context->cursor++]->entry;
    return 0;
}

int TSearchEngine::Forget(void* AContext)
{
    // A running operation is cancelled and ends with no notification, since its context is gone.
    // The entries are moved out and freed after the engine mutex is released; an unknown context
    // returns 0.
    std::lock_guard<std::recursive_mutex> order(notifyMutex); // lets a running notification end first
    FoundList entries;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = contexts.find(AContext);
        if (it == contexts.end())
            return 0;
        if (it->second.running)
            it->second.running->Cancel();
        entries.swap(it->second.found);
        contexts.erase(it);
        if (lastReportedValid && lastReported == AContext)
            lastReportedValid = false;
    }
    return 0;
}

} // namespace zlmapi
