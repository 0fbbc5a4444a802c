#include "TXmlSession.h"

#include "TIoXml2.h"

#include <event2/event.h>

namespace zlmapi {

TXmlSession::TXmlSession(TIoXml2* AOwner, const std::string& AHost, int APort, const std::string& APath,
                         const std::string& ABody, std::int64_t AReadTime)
    : THttpSession(AOwner, AHost, APort, APath), TXmlParserState(AHost, APort, AReadTime), body(ABody)
{
    CurlCreate(addressText, -1);
    if (!body.empty()) {
        curl_easy_setopt(EasyHandle(), CURLOPT_POST, 1L);
        curl_easy_setopt(EasyHandle(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CurlMultiAdd();
}

TXmlSession::TXmlSession(TMemorySource, TIoXml2* AOwner, const std::string& AHost, int APort, const std::string& APath,
                         std::int64_t AReadTime)
    : THttpSession(AOwner, AHost, APort, APath), TXmlParserState(AHost, APort, AReadTime)
{
}

TXmlSession* TXmlSession::FromMemory(TIoXml2* AOwner, const std::string& AHost, int APort, const std::string& APath,
                                     const std::string& ADocument, std::int64_t AReadTime)
{
    auto* session = new TXmlSession(TMemorySource{}, AOwner, AHost, APort, APath, AReadTime);
    session->StartFromMemory(ADocument);
    return session;
}

TXmlSession::~TXmlSession() = default;

size_t TXmlSession::DataHandler(const char* AData, size_t ASize, size_t ACount)
{
    if (!Owner())
        return 0; // the client has closed: stop the transfer
    const size_t length = ASize * ACount;
    if (!ParserStarted() && EasyHandle()) {
        // A device that announces a huge body is refused before its body is read.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(EasyHandle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0)
            Announce(static_cast<std::uint64_t>(announced));
    }
    // The first block calls OnFirstData(), which tells the owner, before the parser exists.
    if (Feed(AData, length) != 0)
        return 0;
    return length;
}

void TXmlSession::OnFirstData()
{
    std::lock_guard<std::recursive_mutex> lock(sessionLock);
    if (owner)
        owner->FirstData(this);
}

size_t TXmlSession::ReadHandler(char* ABuffer, size_t ASize, size_t ACount)
{
    if (ASize * ACount == 0 || bodyCursor >= body.size())
        return 0;
    ABuffer[0] = body[bodyCursor++];
    return 1;
}

void TXmlSession::DoneHandler(const std::string& AText, int ACode)
{
    THttpSession::DoneHandler(AText, ACode);
    // A body the parser rejected stops the transfer with a write error; say why instead of
    // libcurl's "Failure writing output to destination".
    if (ACode == CURLE_WRITE_ERROR && !ErrorText().empty())
        SetErrorText(ErrorText());
    std::lock_guard<std::recursive_mutex> lock(sessionLock);
    if (ACode != 0) {
        if (owner)
            owner->Complete(this, ACode, errorText, nullptr);
    } else if (IsDeviceDocument() && TXmlParserState::Finish() != 0) {
        // libxml2 rejects the complete body only at its end: the same failure as a rejected block.
        SetErrorText(ErrorText());
        if (owner)
            owner->Complete(this, CURLE_WRITE_ERROR, errorText, nullptr);
    } else if (IsDeviceDocument()) {
        TDeviceRecord* record = TakeDevice();
        if (owner)
            owner->Complete(this, 0, std::string(), record);
        else
            delete record;
    } else if (owner) {
        owner->Complete(this, 1000, "Invalid XML file", nullptr);
    }
    sourceText.clear();
}

void TXmlSession::RunFromMemory()
{
    if (timerEvent)
        event_del(timerEvent);
    const std::string text = sourceText;
    // A rejected block ends like a network transfer whose body the parser stopped.
    const bool taken = DataHandler(text.data(), text.size(), 1) == text.size();
    DoneHandler(addressText, taken ? 0 : CURLE_WRITE_ERROR);
}

} // namespace zlmapi
