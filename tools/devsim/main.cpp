// zlm-devsim: simulates many networked devices on loopback addresses in one process.

#include "TDeviceListFile.h"
#include "TDeviceProfile.h"
#include "TScenario.h"
#include "TSimulator.h"
#include "TStorageProfile.h"

#include <getopt.h>
#include <libxml/parser.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// Printed as is to stdout by --help. The ready line it describes is printed at 421, and only after
// every listener has started.
const char usage[] = "Usage: zlm-devsim [options]\n"
                     "Simulates networked devices on loopback addresses, each with its own web server.\n"
                     "\n"
                     "  --scenario FILE         devices, storage and control endpoint from a JSON scenario\n"
                     "  --devices N             add N devices on consecutive addresses, shaped by:\n"
                     "    --family KEY          KESTRION, BRISCA, ZLM_TALVO, ZLM_PENDRA, ZLM_OSTREL, CORVANE\n"
                     "    --model N             model number (default: the family's first; alone it picks the family)\n"
                     "    --first-address ADDR  first address (default 127.0.0.2)\n"
                     "    --port P              HTTP port of every device (default 80; 0 picks free ports)\n"
                     "    --version V           firmware version (default 1.0.0)\n"
                     "    --document values|setup  serve values.xml, or only setup.xml (default values)\n"
                     "    --user U --password P    require Basic authorisation for uploads\n"
                     "    --flash-ms MS         unreachable time after a firmware upload (default 10000)\n"
                     "    --save-ms MS          unreachable time after a setup upload (default 5000)\n"
                     "    --fault NAME          one fault for all of them (see the README)\n"
                     "    --huge-bytes N        huge-document: size of the document (default 104857600)\n"
                     "    --nesting-depth N     deep-nesting: elements nested inside each other (default 100000)\n"
                     "    --udp-answer NAME     normal, truncated, oversized or unterminated search answers\n"
                     "  --storage ADDR:PORT     serve the firmware storage there\n"
                     "    --storage-version V   latest version of every family (default 2.0.0)\n"
                     "    --storage-fault NAME  invalid-script, bom-script, broken-image or stall-image\n"
                     "    --image-size BYTES    size of the generated images (default 262144)\n"
                     "  --control ADDR:PORT     control endpoint (default 127.0.0.1:0, a free port)\n"
                     "  --udp ADDR:PORT|none    answer UDP device searches there (default 127.0.0.1:9999;\n"
                     "                          0.0.0.0 also hears broadcasts; port 0 picks a free one)\n"
                     "  --list-file PATH        write a device list for the upgrader there, with the real ports,\n"
                     "                          before the ready line\n"
                     "  --udp-flood N           answer every search with N more fake devices (distinct ones)\n"
                     "  --help                  this text\n"
                     "\n"
                     "Prints \"ready devices=N control=ADDR:PORT storage=ADDR:PORT|none udp=ADDR:PORT|none\"\n"
                     "once every listener is up, and runs until SIGINT or SIGTERM.\n";

// Codes start at 1000, beyond any character value, so they cannot clash with a short option.
// getopt_long is given an empty short-option string, so only these long names are recognised. The
// codes run consecutively from OptScenario.
enum Option {
    OptScenario = 1000,
    OptDevices,
    OptFamily,
    OptModel,
    OptFirstAddress,
    OptPort,
    OptVersion,
    OptDocument,
    OptUser,
    OptPassword,
    OptFlashMs,
    OptSaveMs,
    OptFault,
    OptStorage,
    OptStorageVersion,
    OptStorageFault,
    OptImageSize,
    OptControl,
    OptUdp,
    OptListFile,
    OptHugeBytes,
    OptNestingDepth,
    OptUdpAnswer,
    OptUdpFlood,
    OptHelp,
};

// Parses a signed base-10 number and throws with the option's name on an empty string, trailing
// characters, or a value out of range (strtoll sets ERANGE). For example "42" gives 42, "42x" and
// "" throw, and "-5" gives -5. Range checks are left to each caller.
long long number(const char* text, const std::string& option)
{
    char* end = nullptr;
    // strtoll only sets errno on failure, so it is cleared first; otherwise a stale value from
    // earlier code would reject a good number.
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || !*text || *end)
        throw std::runtime_error(option + ": \"" + text + "\" is not a number");
    return value;
}

// A thousand devices need a thousand listening sockets, more than the usual soft limit allows.
void raiseFileLimit()
{
    // Lifts the soft descriptor limit to the hard limit. If either call fails, the limit stays as
    // it was and the program carries on; a shortage only shows later, when listeners cannot be
    // opened.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Each flag pointer is null, so getopt_long returns the val field (an Option code). The
    // all-zero entry ends the table, as getopt_long requires.
    static const option options[] = {
        {"scenario", required_argument, nullptr, OptScenario},
        {"devices", required_argument, nullptr, OptDevices},
        {"family", required_argument, nullptr, OptFamily},
        {"model", required_argument, nullptr, OptModel},
        {"first-address", required_argument, nullptr, OptFirstAddress},
        {"port", required_argument, nullptr, OptPort},
        {"version", required_argument, nullptr, OptVersion},
        {"document", required_argument, nullptr, OptDocument},
        {"user", required_argument, nullptr, OptUser},
        {"password", required_argument, nullptr, OptPassword},
        {"flash-ms", required_argument, nullptr, OptFlashMs},
        {"save-ms", required_argument, nullptr, OptSaveMs},
        {"fault", required_argument, nullptr, OptFault},
        {"storage", required_argument, nullptr, OptStorage},
        {"storage-version", required_argument, nullptr, OptStorageVersion},
        {"storage-fault", required_argument, nullptr, OptStorageFault},
        {"image-size", required_argument, nullptr, OptImageSize},
        {"control", required_argument, nullptr, OptControl},
        {"udp", required_argument, nullptr, OptUdp},
        {"huge-bytes", required_argument, nullptr, OptHugeBytes},
        {"nesting-depth", required_argument, nullptr, OptNestingDepth},
        {"udp-answer", required_argument, nullptr, OptUdpAnswer},
        {"udp-flood", required_argument, nullptr, OptUdpFlood},
        {"list-file", required_argument, nullptr, OptListFile},
        {"help", no_argument, nullptr, OptHelp},
        {nullptr, 0, nullptr, 0},
    };

    // Declared outside the try block because the simulator is built from them after parsing has
    // finished.
    TScenario scenario;
    std::string listFile;
    try {
        std::string scenarioFile;
        std::string control;
        std::string udp;
        std::string storage;
        std::string storageVersion;
        std::string storageFault;
        // A value of -1 means "not given". For udpFlood this matters because 0 is a valid request,
        // and the check at 399 applies it only when it is not -1.
        long long imageSize = -1;
        long long devices = -1;
        long long udpFlood = -1;
        // Device options are gathered in the same JSON shape as a scenario entry, so addEntry
        // treats command-line devices and scenario devices alike.
        nlohmann::json entry = nlohmann::json::object();
        // Silences getopt's own messages. Unknown options and options missing their argument come
        // back as '?' and reach the default case, which throws with its own text.
        opterr = 0;
        int code;
        while ((code = getopt_long(argc, argv, "", options, nullptr)) != -1) {
            // The word just consumed, used only to name the option in the default-case error.
            const std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            switch (code) {
            case OptScenario:
                scenarioFile = optarg;
                break;
            case OptDevices:
                devices = number(optarg, "--devices");
                // Rejects 0 and negatives as well as values above 65536, so a devices value that
                // passes is always at least 1. This is why the later test devices > 0 means the
                // option was given.
                if (devices < 1 || devices > 65536)
                    throw std::runtime_error("--devices: must be between 1 and 65536");
                break;
            case OptFamily:
                entry["family"] = optarg;
                break;
            case OptModel:
                // Stored even without --family; the check at 366 accepts a model alone.
                entry["model"] = number(optarg, "--model");
                break;
            case OptFirstAddress:
                entry["address"] = optarg;
                break;
            case OptPort:
                entry["port"] = number(optarg, "--port");
                break;
            case OptVersion:
                entry["version"] = optarg;
                break;
            case OptDocument:
                entry["document"] = optarg;
                break;
            case OptUser:
                entry["user"] = optarg;
                break;
            case OptPassword:
                entry["password"] = optarg;
                break;
            case OptFlashMs:
                entry["flashMs"] = number(optarg, "--flash-ms");
                break;
            case OptSaveMs:
                entry["saveMs"] = number(optarg, "--save-ms");
                break;
            case OptFault:
                entry["fault"] = optarg;
                break;
            case OptStorage:
                storage = optarg;
                break;
            case OptStorageVersion:
                storageVersion = optarg;
                break;
            case OptStorageFault:
                storageFault = optarg;
                break;
            case OptImageSize:
                imageSize = number(optarg, "--image-size");
                if (imageSize < 1)
                    throw std::runtime_error("--image-size: must be at least 1");
                break;
            case OptControl:
                control = optarg;
                break;
            case OptUdp:
                udp = optarg;
                break;
            case OptListFile:
                listFile = optarg;
                break;
            case OptHugeBytes:
                entry["hugeBytes"] = number(optarg, "--huge-bytes");
                break;
            case OptNestingDepth:
                entry["nestingDepth"] = number(optarg, "--nesting-depth");
                break;
            case OptUdpAnswer:
                entry["udpAnswer"] = optarg;
                break;
            case OptUdpFlood:
                udpFlood = number(optarg, "--udp-flood");
                // Any value in 0..65535 passes; 0 still overrides a flood count set by a scenario,
                // through the check at 399.
                if (udpFlood < 0 || udpFlood > 65535)
                    throw std::runtime_error("--udp-flood: must be between 0 and 65535");
                break;
            // Returns before any loading or validation, but only if no earlier option has already
            // thrown.
            case OptHelp:
                std::fputs(usage, stdout);
                return 0;
            default:
                throw std::runtime_error("unknown or incomplete option \"" + name + "\" (see --help)");
            }
        }
        // GNU getopt_long moves non-option words to the end, so any word left at optind is a stray
        // positional argument, wherever it appeared.
        if (optind < argc)
            throw std::runtime_error(std::string("unexpected argument \"") + argv[optind] + "\" (see --help)");

        // The scenario is loaded before the command-line entry is added, so command-line devices
        // come after the scenario's devices.
        if (!scenarioFile.empty())
            scenario.loadFile(scenarioFile);
        if (devices > 0) {
            if (!entry.contains("address"))
                entry["address"] = "127.0.0.2";
            // Runs after the address default is filled in, so the entry is never empty here. The
            // family or model check therefore has to be explicit.
            if (!entry.contains("family") && !entry.contains("model"))
                throw std::runtime_error("--devices needs --family or --model");
            entry["count"] = devices;
            scenario.addEntry(entry, "command line");
        } else if (!entry.empty()) {
            throw std::runtime_error("device options need --devices");
        }
        if (!storage.empty()) {
            scenario.storage.enabled = true;
            TScenario::parseEndpoint(storage, scenario.storage.address, scenario.storage.port, "--storage");
        }
        // imageSize > 0 means the option was given, since its default is -1 and values below 1
        // were rejected at 325. Storage may have been enabled here or by the scenario.
        if (!storageVersion.empty() || !storageFault.empty() || imageSize > 0) {
            if (!scenario.storage.enabled)
                throw std::runtime_error("storage options need --storage (or a storage in the scenario)");
            if (!storageVersion.empty()) {
                scenario.storage.defaultVersion = storageVersion;
                // Drops any versions the scenario listed, so the command-line version is the one
                // used.
                scenario.storage.versions.clear();
            }
            if (!storageFault.empty() && !TStorageProfile::faultByName(storageFault, scenario.storage.fault))
                throw std::runtime_error("--storage-fault: unknown fault \"" + storageFault +
                                         "\" (known: none, invalid-script, bom-script, broken-image, stall-image)");
            if (imageSize > 0)
                scenario.storage.imageSize = static_cast<std::size_t>(imageSize);
        }
        if (!control.empty())
            TScenario::parseEndpoint(control, scenario.controlAddress, scenario.controlPort, "--control");
        if (!udp.empty()) {
            scenario.udpExplicit = true;
            // "none" is recorded as an empty address. udpExplicit still records that the choice
            // came from the command line.
            if (udp == "none")
                scenario.udpAddress.clear();
            else
                TScenario::parseEndpoint(udp, scenario.udpAddress, scenario.udpPort, "--udp");
        }
        if (udpFlood >= 0)
            scenario.udpFlood = static_cast<int>(udpFlood);
        // Runs before the emptiness check, so the check sees the scenario after finishing.
        scenario.finish();
        if (scenario.devices.empty() && !scenario.storage.enabled)
            throw std::runtime_error("nothing to simulate: give --scenario, --devices or --storage (see --help)");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zlm-devsim: %s\n", error.what());
        return 2;
    }

    // Writing to a peer that has closed its socket then returns an error rather than killing the
    // whole process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    // Paired with xmlCleanupParser at 429. That call runs after the simulator, scoped to the try
    // block, has been destroyed, whether it stopped normally or by an exception.
    xmlInitParser();
    int status = 0;
    try {
        TSimulator simulator(scenario);
        std::string error;
        // The list file is written only after start succeeds, because ports given as 0 are only
        // known once bound. It is written before the ready line is printed. If writing fails, the
        // ready line is never printed and the exit status is 1.
        if (!simulator.start(error) ||
            (!listFile.empty() && !TDeviceListFile::write(listFile, simulator.devices(), error))) {
            std::fprintf(stderr, "zlm-devsim: %s\n", error.c_str());
            status = 1;
        } else {
            std::printf("%s\n", simulator.readyLine().c_str());
            // When stdout is a pipe it is fully buffered. Without this flush, a harness waiting
            // for the ready line could block while the simulator runs.
            std::fflush(stdout);
            // Blocks until SIGINT or SIGTERM, as the usage text states.
            simulator.run();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zlm-devsim: %s\n", error.what());
        status = 1;
    }
    xmlCleanupParser();
    return status;
}
