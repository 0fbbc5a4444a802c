#pragma once

#include "TSearchProtocol.h"
#include "TSearchTargets.h"
#include "zlmapi.h"

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zlmapi {

// The working part of the device library: one instance per process. Each search or setup send
// runs on a thread of its own with its own socket; a context (the caller's object) has at most
// one of them running, different contexts may run side by side. Notifications are delivered one
// at a time, and never to a context that has been forgotten.
class TSearchEngine
{
public:
    static TSearchEngine& Instance();
    ~TSearchEngine();

    int Startup();
    int GetTable(ZlmNotifyTable* ATable);
    int SetTable(const ZlmNotifyTable* ATable);
    int Search(int AParameter, void* AContext);
    int FoundCount();
    int NextEntry(ZlmDeviceEntry** AEntry);
    int SendSetup(ZlmDeviceEntry* AEntry, int AParameter, void* AContext);
    int LastError(ZlmErrorRecord* ARecord);
    int Configure(const char* AAddress, int ANumber, const char* AName);
    int SetOptions(int AValue1, int AValue2, int AValue3, int AValue4);
    int Forget(void* AContext);
    int SetSearchWindow(int AMilliseconds);
    int SetSearchTargets(const char* AList);
    int SetSetupTimeout(int AMilliseconds);

    // Most answers kept from one search; further devices are not listed.
    static constexpr size_t MaxFound = 4096;

    // One datagram a search received from AFrom: the answer it carries when it is a search
    // answer to request ARequestId, else nothing. An empty address becomes AFrom's, and the
    // address always ends in a zero within its field.
    static std::optional<TSearchProtocol::SearchAnswer> AcceptAnswer(const uint8_t* AData, size_t ASize,
                                                                     uint32_t ARequestId, const sockaddr_in& AFrom);

private:
    struct Found
    {
        ZlmDeviceEntry entry; // first, so an entry pointer is the record's address
        uint64_t token = 0;
        sockaddr_in from{}; // where the device answered from; setup sends go there
    };
    using FoundList = std::vector<std::unique_ptr<Found>>;

    struct Operation;

    struct Context
    {
        std::shared_ptr<Operation> running;
        FoundList found;
        size_t cursor = 0;
    };

    TSearchEngine() = default;

    void RunSearch(const std::shared_ptr<Operation>& AOperation);
    void RunSetup(const std::shared_ptr<Operation>& AOperation);
    void FinishSearch(const std::shared_ptr<Operation>& AOperation, FoundList AFound);
    void FinishSetup(const std::shared_ptr<Operation>& AOperation);
    void Fail(const std::shared_ptr<Operation>& AOperation, const ZlmErrorRecord& ARecord);
    int Start(const std::shared_ptr<Operation>& AOperation);
    void ReapThreads();
    Context* ReportedContext();

    std::mutex mutex; // everything below except the notification order
    // Held while a notification runs, so they come one at a time and zlmForget can wait for one.
    std::recursive_mutex notifyMutex;

    bool started = false;
    ZlmNotifyTable table{};
    std::string unicastAddress;
    uint16_t port = ZLM_DEFAULT_SEARCH_PORT;
    std::string applicationName;
    int options[4] = {0, 0, 0, 0};
    int searchWindowMs = ZLM_DEFAULT_SEARCH_WINDOW_MS;
    int setupTimeoutMs = ZLM_DEFAULT_SETUP_TIMEOUT_MS;
    bool hasTargetList = false;
    std::string targetList;
    uint64_t nextOperationId = 1;
    std::map<void*, Context> contexts;
    void* lastReported = nullptr; // the context whose search ended last
    bool lastReportedValid = false;
    std::vector<std::pair<std::thread, std::shared_ptr<Operation>>> threads;
};

} // namespace zlmapi
