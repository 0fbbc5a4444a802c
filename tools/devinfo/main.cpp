// zlm-devinfo: shows what the SDK reads from a device document, for technicians.

#include "DeviceJson.h"
#include "SearchCommand.h"

#include "TVocabularies.h"
#include "TXmlParserState.h"

#include <libxml/parser.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

enum TExitCode {
    ExitDevice = 0,
    ExitNotDevice = 1,
    ExitUsage = 2,
};

const char* const Usage = "usage: zlm-devinfo read FILE\n"
                          "  Parses a saved values.xml or setup.xml (FILE, or - for standard input)\n"
                          "  and prints the device record as JSON.\n"
                          "usage: zlm-devinfo search [--timeout S] [--target HOST:PORT]...\n"
                          "  Searches the network for devices over UDP (by default: broadcast on every\n"
                          "  interface that can, and 127.0.0.1:9999) for S seconds (3) and prints them\n"
                          "  as a JSON array. --target replaces those targets; it may be repeated.\n";

int Fail(int ACode, const std::string& AText)
{
    std::cerr << AText << '\n';
    return ACode;
}

// Feeds a document to the parser as the document session would, and prints the record.
int ReadFile(const std::string& APath)
{
    const bool useStdin = APath == "-";
    std::FILE* file = useStdin ? stdin : std::fopen(APath.c_str(), "rb");
    if (!file)
        return Fail(ExitUsage, "zlm-devinfo: cannot open " + APath + ": " + std::strerror(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(useStdin ? nullptr : file, &std::fclose);

    zlmapi::TXmlParserState state(std::string(), 0, 0);
    char block[64 * 1024];
    for (;;) {
        const std::size_t length = std::fread(block, 1, sizeof block, file);
        if (length > 0 && state.Feed(block, length) != 0)
            return Fail(ExitNotDevice, state.ErrorText());
        if (length < sizeof block)
            break;
    }
    if (std::ferror(file))
        return Fail(ExitUsage, "zlm-devinfo: cannot read " + APath + ": " + std::strerror(errno));

    if (!state.IsDeviceDocument())
        return Fail(ExitNotDevice, "Invalid XML file");
    if (state.Finish() != 0)
        return Fail(ExitNotDevice, state.ErrorText());

    std::unique_ptr<zlmapi::TDeviceRecord> device(state.TakeDevice());
    std::cout << zlmdevinfo::DeviceToJson(*device).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << '\n';
    return ExitDevice;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << Usage;
        return ExitDevice;
    }
    if (command == "search")
        return zlmdevinfo::RunSearch(argc, argv, std::cout, std::cerr);
    if (command != "read" || argc != 3) {
        std::cerr << Usage;
        return ExitUsage;
    }

    xmlInitParser();
    zlmapi::TVocabularies::Init();
    return ReadFile(argv[2]);
}
