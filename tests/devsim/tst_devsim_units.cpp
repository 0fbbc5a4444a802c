// The simulator's own readers of what clients send: multipart bodies and image names.

#include "TFirmwareImage.h"
#include "TMultipartBody.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The expected result of one parse. When ok is false only a nonempty error is checked, and the
// remaining fields go unused.
struct MultipartCase
{
    const char* label;
    std::string contentType;
    std::string body;
    bool ok;
    std::size_t parts;
    std::string fileName; // of the first part
    std::string data;     // of the first part
};

void PrintTo(const MultipartCase& c, std::ostream* os)
{
    *os << c.label;
}

const std::string crlf = "\r\n";

// Builds one part: the delimiter line, Content-Disposition, a fixed Content-Type, a blank line,
// then the data and a CRLF. For example, part("b", d, "x") yields "--b\r\nContent-Disposition:
// d\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n". Each case appends its own closing
// delimiter.
std::string part(const std::string& boundary, const std::string& disposition, const std::string& data)
{
    return "--" + boundary + crlf + "Content-Disposition: " + disposition + crlf +
           "Content-Type: application/octet-stream" + crlf + crlf + data + crlf;
}

} // namespace

class Multipart : public ::testing::TestWithParam<MultipartCase>
{
};

// Only the first part is checked in detail. Its header is looked up as "content-type" although it
// was written as "Content-Type", so this expects the lookup to ignore case.
TEST_P(Multipart, SplitsTheBody)
{
    const MultipartCase& c = GetParam();
    TMultipartBody body;
    ASSERT_EQ(body.parse(c.contentType, c.body), c.ok) << body.error;
    if (!c.ok) {
        EXPECT_FALSE(body.error.empty());
        return;
    }
    ASSERT_EQ(body.parts.size(), c.parts);
    EXPECT_EQ(body.parts[0].fieldName(), "filename");
    EXPECT_EQ(body.parts[0].fileName(), c.fileName);
    // Converted to std::string so the comparison covers the full length, including the embedded
    // NUL in the 10-byte BinaryData case.
    EXPECT_EQ(std::string(body.parts[0].data), c.data);
    ASSERT_NE(body.parts[0].header("content-type"), nullptr);
    EXPECT_EQ(*body.parts[0].header("content-type"), "application/octet-stream");
}

// Accepted cases include a preamble before the first delimiter, a mixed-case media type and a
// closing delimiter with no CRLF after it. A body missing its closing delimiter is refused, and so
// is one made of the closing delimiter alone.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Multipart,
    ::testing::Values(
        MultipartCase{"Plain", "multipart/form-data; boundary=XyZ",
                      part("XyZ", "form-data; name=\"filename\"; filename=\"a_1.2.zlm\"", "abc") + "--XyZ--" + crlf,
                      true, 1, "a_1.2.zlm", "abc"},
        // A toolkit that quotes its boundary.
        MultipartCase{"QuotedBoundary", "multipart/form-data; boundary=\"boundary_.oOo._MTE=\"",
                      part("boundary_.oOo._MTE=", "form-data; name=\"filename\"; filename=\"x.zlm\"", "12") +
                          "--boundary_.oOo._MTE=--" + crlf,
                      true, 1, "x.zlm", "12"},
        // Names go in verbatim, quotes and semicolons included.
        MultipartCase{"VerbatimFileName", "Multipart/Form-Data; boundary=b",
                      part("b", "form-data; name=\"filename\"; filename=\"my \"best\"; fw.zlm\"", "") + "--b--", true,
                      1, "my \"best\"; fw.zlm", ""},
        // Data that looks like a boundary line but is not one.
        MultipartCase{"BinaryData", "multipart/form-data; boundary=b",
                      part("b", "form-data; name=\"filename\"; filename=\"f\"", std::string("\0\r\n--c\r\n-b", 10)) +
                          "--b--",
                      true, 1, "f", std::string("\0\r\n--c\r\n-b", 10)},
        MultipartCase{"Preamble", "multipart/form-data; boundary=b",
                      "ignored text" + crlf + part("b", "form-data; name=\"filename\"; filename=\"f\"", "x") + "--b--",
                      true, 1, "f", "x"},
        MultipartCase{"TwoParts", "multipart/form-data; boundary=b",
                      part("b", "form-data; name=\"filename\"; filename=\"f\"", "x") +
                          part("b", "form-data; name=\"other\"", "y") + "--b--",
                      true, 2, "f", "x"},
        MultipartCase{"NotMultipart", "text/xml", "<Root/>", false, 0, "", ""},
        MultipartCase{"NoBoundary", "multipart/form-data", "--b\r\n\r\nx\r\n--b--", false, 0, "", ""},
        MultipartCase{"Truncated", "multipart/form-data; boundary=b",
                      "--b" + crlf + "Content-Disposition: form-data; name=\"filename\"" + crlf + crlf + "half", false,
                      0, "", ""},
        MultipartCase{"OnlyClosing", "multipart/form-data; boundary=b", "--b--\r\n", false, 0, "", ""}),
    [](const ::testing::TestParamInfo<MultipartCase>& info) { return info.param.label; });

// These cases expect a .zlm or .zld suffix in any case, and a version after the last underscore
// made of dot-separated digit groups with none empty. For example, "a_b_10.0.zld" gives "10.0",
// while a name with no underscore, such as "2.1.0.zlm", gives an empty version.
TEST(FirmwareImage, VersionFromFileName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"kestrion_2.1.0.zlm", "2.1.0"},
        {"KESTRION_2.1.0.ZLD", "2.1.0"},
        {"a_b_10.0.zld", "10.0"},
        {"fw_7.zlm", "7"},
        {"fw_2.1.0.bin", ""},
        {"fw_2..1.zlm", ""},
        {"fw_.zlm", ""},
        {"fw_2.1.zlm.bak", ""},
        {"fw_2.1.0_b4.zlm", ""},
        {"2.1.0.zlm", ""},
        {"fw_2.1.", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TFirmwareImage::versionFromFileName(c.first), c.second) << c.first;
}

// These cases expect the image to start exactly with "ZLMFW version=", with no leading space and
// the same case. A trailing space, CR or LF ends the version, a suffix such as "_b4" is kept, and
// text like "<script>" or an empty value gives "".
TEST(FirmwareImage, VersionFromFirstLine)
{
    const std::pair<std::string, const char*> cases[] = {
        {"ZLMFW version=2.1.0\nbinary", "2.1.0"},
        {"ZLMFW version=2.1.0_b4\r\n", "2.1.0_b4"},
        {"ZLMFW version=3.0 \n", "3.0"},
        {"ZLMFW version=", ""},
        {"ZLMFW version=<script>\n", ""},
        {" ZLMFW version=2.1.0\n", ""},
        {"zlmfw version=2.1.0\n", ""},
        {"\x7f"
         "ELF",
         ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TFirmwareImage::versionFromImage(c.first.data(), c.first.size()), c.second) << c.first;
    // A round trip: the generated image has exactly the requested size, and its first line reads
    // back as the version it was built with.
    const std::string image = TFirmwareImage::generate("4.5.6", 1000);
    EXPECT_EQ(image.size(), 1000u);
    EXPECT_EQ(TFirmwareImage::versionFromImage(image.data(), image.size()), "4.5.6");
}
