/*
 * Runs the search command. It parses the --timeout and --target options, configures one
 * TBlockingSearch, starts a UDP search and blocks until the library reports the outcome on its own
 * thread. TBlockingSearch turns the library's SearchDone and SearchFailed callbacks into flags
 * under a mutex, with a condition variable that Wait sleeps on. After the wait, found devices are
 * read back by index and printed as a JSON array through UdpsDeviceToJson; a failure prints the
 * library's error message and detail instead.
 */
#include "SearchCommand.h"

#include "TUdpsCustom.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>

namespace zlmdevinfo {

namespace {

// Waits for the library's report on its own thread; no event loop is needed for that here.
class TBlockingSearch : public zlmapi::TUdpsCustom
{
public:
    TBlockingSearch() : TUdpsCustom(nullptr) {}
    // Lets a report still running on the library's thread end before the members go.
    ~TBlockingSearch() override { zlmForget(this); }

    // Calls the base first, then wakes Wait with no error.
    void SearchDone(TUdpsCustom* ASender) override
    {
        TUdpsCustom::SearchDone(ASender);
        Finish(nullptr);
    }

    void SearchFailed(TUdpsCustom* ASender, const ZlmErrorRecord* ARecord) override
    {
        TUdpsCustom::SearchFailed(ASender, ARecord);
        // A failure without a record uses a zero-filled one, so Wait still reports a failure.
        Finish(ARecord ? ARecord : &unknownError);
    }

    // True when the search ended with a list; otherwise ARecord holds why not.
    bool Wait(ZlmErrorRecord& ARecord)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate checks finished, so a report that arrives before Wait starts is not lost,
        // and spurious wakeups go back to sleep.
        ended.wait(lock, [this] { return finished; });
        ARecord = error;
        return !failed;
    }

private:
    void Finish(const ZlmErrorRecord* ARecord)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // failed and error are written under the same lock that Wait reads them under.
        failed = ARecord != nullptr;
        if (ARecord)
            error = *ARecord;
        finished = true;
        ended.notify_all();
    }

    static inline const ZlmErrorRecord unknownError{};
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    bool failed = false;
    ZlmErrorRecord error{};
};

// The record's text fields are fixed-width arrays that may fill their whole width with no
// terminator; strnlen stops at the width.
std::string recordText(const char* AText, size_t AWidth)
{
    return std::string(AText, strnlen(AText, AWidth));
}

int usage(std::ostream& AErr, const std::string& AProblem)
{
    // 2 is the exit code for bad options.
    AErr << "zlm-devinfo: " << AProblem << "\n"
         << "usage: zlm-devinfo search [--timeout S] [--target HOST:PORT]...\n";
    return 2;
}

} // namespace

nlohmann::ordered_json UdpsDeviceToJson(const zlmapi::TUdpsDevice& ADevice)
{
    // Keys print in the order they are assigned here, as ordered_json keeps insertion order.
    nlohmann::ordered_json json;
    json["name"] = ADevice.name;
    json["address"] = ADevice.address;
    json["httpPort"] = ADevice.httpPort;
    json["model"] = ADevice.modelText;
    json["deviceType"] = ADevice.deviceType;
    json["typeExtension"] = ADevice.typeExtension;
    json["catalogueType"] = ADevice.catalogueType();
    json["version"] = ADevice.firmwareVersion;
    json["number1"] = ADevice.number1;
    json["settingText1"] = ADevice.settingText1;
    json["settingText2"] = ADevice.settingText2;
    json["settingText3"] = ADevice.settingText3;
    json["settingText4"] = ADevice.settingText4;
    json["flag1"] = ADevice.flag1;
    json["flag2"] = ADevice.flag2;
    json["flag3"] = ADevice.flag3;
    json["flag4"] = ADevice.flag4;
    json["flag5"] = ADevice.flag5;
    json["number2"] = ADevice.number2;
    json["number3"] = ADevice.number3;
    json["number4"] = ADevice.number4;
    json["number5"] = ADevice.number5;
    json["number6"] = ADevice.number6;
    json["number7"] = ADevice.number7;
    json["number8"] = ADevice.number8;
    json["number9"] = ADevice.number9;
    json["number10"] = ADevice.number10;
    json["number11"] = ADevice.number11;
    json["text2"] = ADevice.text2;
    json["text3"] = ADevice.text3;
    json["text4"] = ADevice.text4;
    return json;
}

int RunSearch(int argc, char** argv, std::ostream& AOut, std::ostream& AErr)
{
    int windowMs = 0; // the library's default
    std::string targets;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option takes a value, so an unknown word, or a last option without one, ends in
        // exit 2.
        if ((option != "--timeout" && option != "--target") || i + 1 >= argc)
            return usage(AErr, "unknown option or missing value: " + option);
        const std::string value = argv[++i];
        if (option == "--timeout") {
            double seconds = 0;
            try {
                size_t used = 0;
                // Trailing text, as in 2s, makes used fall short, and the value is reset to 0 so
                // the range check rejects it. Exceptions from stod leave it at 0 as well.
                seconds = std::stod(value, &used);
                if (used != value.size())
                    seconds = 0;
            } catch (const std::exception&) {
            }
            // Written as a negation so that NaN also fails.
            if (!(seconds > 0 && seconds <= 3600))
                return usage(AErr, "--timeout takes seconds between 0 and 3600, not " + value);
            // Seconds become milliseconds, at least 1: 2.5 gives 2500, while 0.0004 rounds to 0
            // and is raised to 1.
            windowMs = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
        } else {
            // The targets go to the library as one comma-separated list, so a comma inside one
            // value is refused. --target a:1 --target b:2 builds a:1,b:2.
            if (value.find(',') != std::string::npos)
                return usage(AErr, "--target takes one HOST:PORT, not " + value);
            targets += (targets.empty() ? "" : ",") + value;
        }
    }

    TBlockingSearch search;
    // As the main window does: devices on this host answer the unicast target.
    search.Configure("127.0.0.1", ZLM_DEFAULT_SEARCH_PORT, "zlm-devinfo");
    // No --target: the default targets (or ZLM_SEARCH_TARGETS) again.
    if (zlmSetSearchTargets(targets.empty() ? nullptr : targets.c_str()) != 0)
        return usage(AErr, "bad --target list: " + targets);
    zlmSetSearchWindow(windowMs);

    ZlmErrorRecord error{};
    bool listed = false;
    // When Search returns -1, the error is fetched at once instead of waiting for a callback.
    if (search.Search() == -1)
        zlmGetLastError(&error);
    else
        listed = search.Wait(error);
    if (!listed) {
        AErr << "zlm-devinfo: search failed: " << recordText(error.message, sizeof error.message);
        const std::string detail = recordText(error.detail, sizeof error.detail);
        if (!detail.empty())
            AErr << " (" << detail << ")";
        AErr << '\n';
        return 1;
    }

    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    // A device for which GetDevice returns nonzero is left out without a message.
    for (int i = 0; i < search.GetCount(); ++i) {
        zlmapi::TUdpsDevice device;
        if (search.GetDevice(i, &device) == 0)
            devices.push_back(UdpsDeviceToJson(device));
    }
    AOut << devices.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    // An empty list still exits 0.
    return 0;
}

} // namespace zlmdevinfo
