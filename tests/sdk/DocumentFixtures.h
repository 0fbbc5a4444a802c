/*
 * Lists the fixture documents with the outcome each must give, and offers helpers to find, read
 * and list those files. ParseDocument runs one body through TXmlParserState in blocks of a chosen
 * size and packs every result into a TParse, so parses of the same body can be compared field by
 * field.
 */
#pragma once

// The fixture documents under tests/data/documents and what each must give.

#include "DeviceJson.h"
#include "TXmlParserState.h"

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zlmtest {

enum class TOutcome {
    Device,    // a device document
    NotDevice, // parses, but the document check fails ("Invalid XML file")
    Rejected,  // libxml2 rejects the body; the error says why
};

struct TFixtureOutcome
{
    const char* file;
    TOutcome outcome;
    const char* error; // start of the error text for Rejected
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a parameter, so
// failure messages show the file name instead of the struct's bytes.
inline void PrintTo(const TFixtureOutcome& AOutcome, std::ostream* AStream)
{
    *AStream << AOutcome.file;
}

// Built once, on the first call. Each name must end in a four-character extension such as .xml,
// because the test-name generator in tst_DevinfoTool.cpp cuts the last four characters; names must
// also stay distinct after that.
inline const std::vector<TFixtureOutcome>& FixtureOutcomes()
{
    static const std::vector<TFixtureOutcome> outcomes = {
        {"brisca-counters-after.xml", TOutcome::Device, ""},
        {"brisca-counters-before.xml", TOutcome::Device, ""},
        {"cdata-text.xml", TOutcome::Device, ""},
        {"corvane-id-offset.xml", TOutcome::Device, ""},
        {"devicename-lower.xml", TOutcome::Device, ""},
        {"devicename-upper.xml", TOutcome::Device, ""},
        {"empty.xml", TOutcome::NotDevice, ""},
        {"entity-bomb.xml", TOutcome::Rejected, "Entity 'lol9' not defined"},
        {"entries-before-model.xml", TOutcome::Device, ""},
        {"ethmac-in-agent.xml", TOutcome::Device, ""},
        {"ethmac-outside-agent.xml", TOutcome::NotDevice, ""},
        {"external-entity.xml", TOutcome::Device, ""},
        {"kestrion-values.xml", TOutcome::Device, ""},
        {"latin1-encoding.xml", TOutcome::Device, ""},
        {"malformed.xml", TOutcome::Rejected, "Opening and ending tag mismatch"},
        {"meters.xml", TOutcome::Device, ""},
        {"missing-model.xml", TOutcome::NotDevice, ""},
        {"ostrel-imei.xml", TOutcome::Device, ""},
        {"ostrel-mac-only.xml", TOutcome::NotDevice, ""},
        {"second-root.xml", TOutcome::Rejected, "Extra content at the end of the document"},
        {"setup-namespaced.xml", TOutcome::Device, ""},
        {"skipped-container-in-agent.xml", TOutcome::Device, ""},
        {"talvo-model43.xml", TOutcome::Device, ""},
        {"trailing-junk.xml", TOutcome::Rejected, "Extra content at the end of the document"},
        {"unclosed-container.xml", TOutcome::NotDevice, ""},
        {"unclosed-wrapper.xml", TOutcome::Rejected, "Extra content at the end of the document"},
        {"unknown-model.xml", TOutcome::Device, ""},
    };
    return outcomes;
}

inline std::string DocumentPath(const std::string& AFile)
{
    return std::string(ZLM_TEST_DATA_DIR) + "/documents/" + AFile;
}

// Reads raw bytes. A file that cannot be opened gives an empty string, not an error.
inline std::string ReadDocument(const std::string& AFile)
{
    std::ifstream in(DocumentPath(AFile), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// If opendir fails, dir is null, the loop never runs and the result is empty. The unique_ptr calls
// closedir on return, and sorting makes the order independent of the directory's.
inline std::vector<std::string> DocumentFiles()
{
    std::vector<std::string> files;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((std::string(ZLM_TEST_DATA_DIR) + "/documents").c_str()),
                                            &closedir);
    while (dir) {
        const dirent* item = readdir(dir.get());
        if (!item)
            break;
        const std::string name = item->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
            files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every parse gets the same read time, so two parses of one body yield equal records.
constexpr std::int64_t FixedReadTime = 1700000000;

// Everything one parse yields, for comparing parses with each other.
struct TParse
{
    int feed = 0;
    bool isDevice = false;
    int finish = 0;
    int depth = 0;
    std::string error;
    nlohmann::ordered_json json;
};

// Feeds the body in blocks of AChunk bytes and ends it the way the document session does.
inline TParse ParseDocument(const std::string& ABody, std::size_t AChunk)
{
    zlmapi::TXmlParserState state("127.0.0.1", 80, FixedReadTime);
    TParse parse;
    // Stops at the first non-zero Feed result. For example, a 10-byte body with AChunk 4 is fed as
    // 4, 4 and 2 bytes, while AChunk SIZE_MAX feeds it in one call. An empty body feeds nothing
    // and leaves feed at 0.
    for (std::size_t at = 0; at < ABody.size() && parse.feed == 0; at += AChunk)
        parse.feed = state.Feed(ABody.data() + at, std::min(AChunk, ABody.size() - at));
    parse.isDevice = parse.feed == 0 && state.IsDeviceDocument();
    // Finish runs only for a device document, and isDevice is then asked again, so it holds only
    // if Finish returned 0.
    if (parse.isDevice) {
        parse.finish = state.Finish();
        parse.isDevice = parse.finish == 0 && state.IsDeviceDocument();
    }
    parse.depth = state.Depth();
    parse.error = state.ErrorText();
    // This runs in every case, even after a rejected Feed, so it needs Device() to return a record
    // even then.
    parse.json = zlmdevinfo::DeviceToJson(*state.Device());
    return parse;
}

} // namespace zlmtest
