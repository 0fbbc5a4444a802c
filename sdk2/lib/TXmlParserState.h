#pragma once

#include "TDeviceRecord.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct _xmlParserCtxt;

namespace zlmapi {

class TIoTypeEntry;
class TUnitEntry;
class TVocabEntry;

// Turns a values.xml or setup.xml body, fed in blocks of any size, into a device
// record. The document session derives from it (or holds one) and feeds it the reply
// body; zlm-devinfo feeds it a file.
//
// Bodies are untrusted: the parser loads no DTD or external entity, never touches the
// network, expands no entity it was not built with, and stops with an error when the
// body or the record would outgrow MaxDocumentBytes or elements nest deeper than MaxDepth.
//
// Typical use:
//   Feed() every block; stop at the first non-zero result and report ErrorText().
//   At the end of the body:
//     if (!IsDeviceDocument())  -> "Invalid XML file"
//     else if (Finish() != 0)   -> ErrorText(): libxml2 rejects the complete body
//     else                      -> TakeDevice()
class TXmlParserState
{
public:
    // A device document is a few kilobytes. Every read may take this much while it runs, and
    // 25 run at once, so the cap is what a hostile device can cost.
    static constexpr std::size_t MaxDocumentBytes = 16u * 1024u * 1024u;
    // Elements open at once; the limit libxml2 sets for its other parsers. A device document
    // nests five deep.
    static constexpr std::size_t MaxDepth = 256;

    // Creates the device record; a non-zero read time becomes its read time. Host and
    // port are the address the body comes from; they go into the record and its entries.
    TXmlParserState(std::string AHost, int APort, std::int64_t AReadTime);
    virtual ~TXmlParserState();

    TXmlParserState(const TXmlParserState&) = delete;
    TXmlParserState& operator=(const TXmlParserState&) = delete;

    // Parses the next block of the body. The first call calls OnFirstData() and then
    // creates the push parser. Returns 0 while the body is fine, else libxml2's error
    // code (the same code again for every later call).
    int Feed(const char* AData, std::size_t ALength);

    // Tells libxml2 the body is complete, so that a body it only rejects at its end
    // (trailing junk, an element left open outside the recognised ones) cannot pass.
    // Returns 0 or libxml2's error code; 0 when no block ever arrived. Call it once the
    // document check has passed; a failure makes IsDeviceDocument() false.
    int Finish();

    // The length the body is announced with (its Content-Length). A body announced beyond
    // MaxDocumentBytes is refused at its first block instead of being read up to the cap.
    void Announce(std::uint64_t ALength) { m_announced = ALength; }

    // True once the first block created the parser.
    bool ParserStarted() const { return m_parser != nullptr; }

    // Root, Model and the identity element the family needs (MAC or IMEI) were seen,
    // every recognised container was closed, and libxml2 has not rejected the body.
    // Meaningful until TakeDevice().
    bool IsDeviceDocument() const;

    // The record filled so far; ownership passes to the caller. Null the second time.
    TDeviceRecord* TakeDevice() { return m_device.release(); }
    const TDeviceRecord* Device() const { return m_device.get(); }

    // Why Feed() or Finish() failed, without the trailing line feed; empty while
    // nothing failed.
    std::string ErrorText() const;

    int Depth() const { return m_depth; }
    bool RootSeen() const { return m_rootSeen; }
    bool ModelSeen() const { return m_modelSeen; }
    bool MacSeen() const { return m_macSeen; }
    bool ImeiSeen() const { return m_imeiSeen; }

protected:
    // Called once, by the first Feed(), before the parser is created.
    virtual void OnFirstData() {}

private:
    enum class TKind : unsigned char;

    static void StartElementHandler(void* AUser, const unsigned char* AName, const unsigned char** AAttributes);
    static void EndElementHandler(void* AUser, const unsigned char* AName);
    static void CharactersHandler(void* AUser, const unsigned char* AText, int ALength);

    void StartElement(const char* AName, const unsigned char** AAttributes);
    void EndElement();
    void Characters(const char* AText, int ALength);

    TKind Classify(const char* AName) const;
    void StartContainer(TKind AKind, int AId);
    void EndContainer(TKind AKind);
    void EndLeaf(TKind AKind);
    void EndSensorField(TKind AKind, TIoEntry& AEntry);
    void EndInputField(TKind AKind, TIoEntry& AEntry);
    void EndOutputField(TKind AKind, TIoEntry& AEntry);
    void CompleteSensor(TIoEntry& AEntry);
    void CompleteOutput();
    static void SetFormat(TIoEntry& AEntry);
    TIoEntry& NewEntry(const TIoTypeEntry* AType);
    TIoEntry* LastEntry();
    TMeterRecord* LastMeter();
    bool Charge(std::size_t ABytes);
    void Stop(const char* AReason);

    _xmlParserCtxt* m_parser = nullptr;
    int m_depth = 0;
    bool m_capturing = false;
    bool m_rootSeen = false;
    bool m_modelSeen = false;
    bool m_macSeen = false;
    bool m_imeiSeen = false;
    std::string m_text;
    const TIoTypeEntry* m_section;
    bool m_inAgent = false;
    std::unique_ptr<TDeviceRecord> m_device;

    std::string m_host;
    int m_port;
    // What each open element was recognised as, so that an end tag undoes exactly
    // what its start tag did.
    std::vector<TKind> m_open;
    // Bytes the record and the collected text take, against MaxDocumentBytes.
    std::size_t m_bytes = 0;
    // Body bytes fed so far, against MaxDocumentBytes.
    std::size_t m_fed = 0;
    std::uint64_t m_announced = 0;
    int m_result = 0;
    bool m_finished = false;
    std::string m_ownError;

    // Vocabulary entries the rules name, looked up once for the process.
    struct TNamedEntries;
    static const TNamedEntries& NamedEntries();
    const TNamedEntries& m_named;
};

} // namespace zlmapi
