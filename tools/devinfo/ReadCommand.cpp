/*
 * Runs the read command. It parses the arguments, then either reads a saved document into memory
 * or takes a device address from the URL, and drives one TIoXml2 read on a fresh libevent base.
 * TReader owns the client and its two handlers: the done handler prints the record as JSON, the
 * error handler prints the message, and each sets exitCode. RunRead spins the base one pass at a
 * time until that code is no longer -1, so the result is known before the reader goes out of
 * scope.
 */
#include "ReadCommand.h"

#include "DeviceJson.h"

#include "EventHandler.h"
#include "TDeviceRecord.h"
#include "TIoXml2.h"

#include <curl/curl.h>
#include <event2/event.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace zlmdevinfo {

namespace {

// These numbers are the process exit codes named in the usage text.
enum TExitCode {
    ExitDevice = 0,
    ExitNotDevice = 1,
    ExitUsage = 2,
    ExitUnreachable = 3,
};

const char* const ReadUsage = "usage: zlm-devinfo read [--tries N] FILE|URL\n";

struct TTarget
{
    std::string host;
    // Used when the URL names no port.
    int port = 80;
    bool setup = false;
};

// http://HOST[:PORT][/values.xml|/setup.xml]; false for anything else.
bool ParseUrl(const std::string& AUrl, TTarget& ATarget)
{
    const std::string scheme = "http://";
    std::string rest = AUrl.substr(scheme.size());
    std::string path;
    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.resize(slash);
    }
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        const long port = std::strtol(rest.c_str() + colon + 1, &end, 10);
        // Rejects an empty port, trailing characters such as 80x, and numbers outside 1 to 65535.
        if (colon + 1 == rest.size() || *end || port < 1 || port > 65535)
            return false;
        ATarget.port = static_cast<int>(port);
        rest.resize(colon);
    }
    ATarget.host = rest;
    if (path.empty() || path == "/" || path == "/values.xml")
        ATarget.setup = false;
    else if (path == "/setup.xml")
        ATarget.setup = true;
    else
        return false;
    // An empty host, as when the colon follows the scheme at once, fails too.
    return !ATarget.host.empty();
}

bool ReadAll(std::FILE* AFile, std::string& AText)
{
    char block[64 * 1024];
    size_t length;
    // Reads 64 KiB blocks until fread returns 0, then uses ferror to tell a read error from end of
    // file.
    while ((length = std::fread(block, 1, sizeof block, AFile)) > 0)
        AText.append(block, length);
    return !std::ferror(AFile);
}

// Owns the client for one read and turns its events into output and an exit code.
class TReader
{
public:
    // Both handlers call back into this reader, so it must outlive the read.
    TReader(std::ostream& AOut, std::ostream& AErr) : out(AOut), err(AErr), client(this)
    {
        client.OnDone = new zlmapi::EventHandler<TReader, zlmapi::TIoXml2::TDoneEventArgs>(this, &TReader::OnDone);
        client.OnError = new zlmapi::EventHandler<TReader, zlmapi::TSdkErrorEventArgs>(this, &TReader::OnError);
    }

    void OnDone(zlmapi::TIoXml2::TDoneEventArgs* AArgs)
    {
        // The replace handler prints invalid UTF-8 as a replacement character instead of throwing
        // partway through the output.
        out << DeviceToJson(*AArgs->device).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << '\n';
        exitCode = ExitDevice;
    }

    void OnError(zlmapi::TSdkErrorEventArgs* AArgs)
    {
        err << AArgs->message << '\n';
        // 1000 and a body the parser stopped: the device answered, but not with its document.
        const bool answered = AArgs->code == zlmapi::TIoXml2::InvalidXmlCode || AArgs->code == CURLE_WRITE_ERROR;
        // Any other code, such as a failed connection, counts as unreachable, exit 3.
        exitCode = answered ? ExitNotDevice : ExitUnreachable;
    }

    std::ostream& out;
    std::ostream& err;
    zlmapi::TIoXml2 client;
    // -1 means the read is still running. Both handlers set a code of 0 or more, which ends the
    // loop in RunRead.
    int exitCode = -1;
};

} // namespace

int RunRead(int argc, char** argv, std::ostream& AOut, std::ostream& AErr)
{
    int tries = 1;
    std::string source;
    // argv[1] is the command name, so parsing starts at 2.
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--tries" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            // For example, --tries 0, --tries 5x and an empty value all give exit 2.
            if (!*argv[i] || *end || value < 1 || value > 1000) {
                AErr << "zlm-devinfo: --tries wants a number from 1 to 1000\n" << ReadUsage;
                return ExitUsage;
            }
            tries = static_cast<int>(value);
        } else if (source.empty() && (argument == "-" || argument.rfind("--", 0) != 0)) {
            source = argument;
        } else {
            AErr << ReadUsage;
            return ExitUsage;
        }
    }
    if (source.empty()) {
        AErr << ReadUsage;
        return ExitUsage;
    }

    const bool fromDevice = source.rfind("http://", 0) == 0;
    TTarget target;
    std::string document;
    if (fromDevice) {
        if (!ParseUrl(source, target)) {
            AErr << "zlm-devinfo: cannot read " << source << ": use http://HOST[:PORT][/values.xml|/setup.xml]\n";
            return ExitUsage;
        }
    } else {
        const bool useStdin = source == "-";
        std::FILE* file = useStdin ? stdin : std::fopen(source.c_str(), "rb");
        if (!file) {
            AErr << "zlm-devinfo: cannot open " << source << ": " << std::strerror(errno) << '\n';
            return ExitUsage;
        }
        // stdin is not closed, because the guard then holds null and unique_ptr skips its deleter
        // for null.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(useStdin ? nullptr : file, &std::fclose);
        if (!ReadAll(file, document)) {
            AErr << "zlm-devinfo: cannot read " << source << ": " << std::strerror(errno) << '\n';
            return ExitUsage;
        }
    }

    event_base* base = event_base_new();
    // The XML client class is set up on this base before the reader and its client are made.
    zlmapi::TIoXml2::Init(base, nullptr);
    int exitCode;
    {
        TReader reader(AOut, AErr);
        reader.client.Tries = tries;
        // A file has no address: the record's host stays empty, as the device never said one.
        reader.client.Address = fromDevice ? target.host : std::string();
        reader.client.Port = fromDevice ? target.port : 0;
        reader.client.Open();
        // A file plays through ReadMemory; a URL picks the setup or values document by its path.
        if (!fromDevice)
            reader.client.ReadMemory(document);
        else if (target.setup)
            reader.client.ReadSetup();
        else
            reader.client.ReadValues();
        // Each pass handles the events that are ready once; the loop ends as soon as a handler has
        // set a code.
        while (reader.exitCode < 0)
            event_base_loop(base, EVLOOP_ONCE);
        exitCode = reader.exitCode;
    }
    return exitCode;
}

} // namespace zlmdevinfo
