#pragma once

#include "THttpSession.h"
#include "TXmlParserState.h"

#include <cstdint>
#include <string>

namespace zlmapi {

// Reads one device document: streams the reply body into the push parser and hands the
// parsed record, or an error, to the owning client when the transfer ends.
class TXmlSession : public THttpSession, public TXmlParserState
{
public:
    // Starts a GET of APath on the device (a POST of ABody when it is not empty).
    // Throws when the transfer cannot be created or added.
    TXmlSession(TIoXml2* AOwner, const std::string& AHost, int APort, const std::string& APath,
                const std::string& ABody, std::int64_t AReadTime);

    // A session that plays ADocument as the reply body on the next loop pass.
    static TXmlSession* FromMemory(TIoXml2* AOwner, const std::string& AHost, int APort, const std::string& APath,
                                   const std::string& ADocument, std::int64_t AReadTime);

    ~TXmlSession() override;

    size_t DataHandler(const char* AData, size_t ASize, size_t ACount) override;
    size_t ReadHandler(char* ABuffer, size_t ASize, size_t ACount) override;
    void DoneHandler(const std::string& AText, int ACode) override;
    void RunFromMemory() override;

protected:
    void OnFirstData() override;

private:
    struct TMemorySource
    {
    };
    TXmlSession(TMemorySource, TIoXml2* AOwner, const std::string& AHost, int APort, const std::string& APath,
                std::int64_t AReadTime);

    std::string body;
    size_t bodyCursor = 0;
};

} // namespace zlmapi
