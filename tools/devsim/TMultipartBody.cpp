/*
 * Splits a multipart/form-data body into parts whose data are views into the caller's buffer, so
 * that buffer must outlive the parts. parse takes the boundary from the content type through
 * boundaryOf and parameter, finds the first delimiter, then for each part reads CRLF-ended header
 * lines up to an empty line and takes the data up to the next CRLF plus delimiter. Header names
 * are stored in lower case, so Part::header compares them exactly. fieldName and fileName read
 * Content-Disposition through the same parameter routine.
 */
#include "TMultipartBody.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Only spaces and tabs are stripped; CR and LF are left in place.
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

bool isTokenChar(char c)
{
    // These are the characters accepted in a parameter name when deciding whether a quote is
    // followed by a new parameter.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '*';
}

// After a quote: only the end of the value, or "; name=" opening the next parameter, close it.
bool endsParameter(const std::string& text, std::size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    if (at == text.size())
        return true;
    if (text[at] != ';')
        return false;
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    const std::size_t name = at;
    while (at < text.size() && isTokenChar(text[at]))
        ++at;
    // In name="a"b"; filename="f" the quote after a is followed by b, so it stays inside the
    // value; the next quote is followed by "; filename=", so the value is a"b.
    return at > name && at < text.size() && text[at] == '=';
}

} // namespace

const std::string* TMultipartBody::Part::header(const std::string& lowerName) const
{
    for (const auto& entry : headers) {
        if (entry.first == lowerName)
            return &entry.second;
    }
    return nullptr;
}

std::string TMultipartBody::Part::fieldName() const
{
    const std::string* disposition = header("content-disposition");
    return disposition ? parameter(*disposition, "name") : std::string();
}

std::string TMultipartBody::Part::fileName() const
{
    const std::string* disposition = header("content-disposition");
    return disposition ? parameter(*disposition, "filename") : std::string();
}

std::string TMultipartBody::parameter(const std::string& headerValue, const std::string& lowerName)
{
    // The search runs on a lower-cased copy while values are cut from the original, keeping their
    // case; per-byte tolower keeps the two strings the same length, so the indices match.
    const std::string lowered = lower(headerValue);
    const std::string key = lowerName + "=";
    std::size_t at = 0;
    while ((at = lowered.find(key, at)) != std::string::npos) {
        // Only a whole parameter name counts: "name=" must not match inside "filename=".
        if (at > 0 && lowered[at - 1] != ';' && lowered[at - 1] != ' ' && lowered[at - 1] != '\t') {
            // This match sits inside a longer name, so the search moves past it.
            at += key.size();
            continue;
        }
        std::size_t value = at + key.size();
        if (value < headerValue.size() && headerValue[value] == '"') {
            for (std::size_t end = value + 1; end < headerValue.size(); ++end) {
                if (headerValue[end] != '"')
                    continue;
                if (endsParameter(headerValue, end + 1))
                    return headerValue.substr(value + 1, end - value - 1);
            }
            return headerValue.substr(value + 1); // unterminated: take the rest
        }
        std::size_t end = headerValue.find(';', value);
        // An unquoted value runs to the next semicolon and is trimmed, so "boundary= abc ;x" gives
        // "abc".
        return trim(
            std::string_view(headerValue).substr(value, end == std::string::npos ? std::string::npos : end - value));
    }
    // A missing parameter and an empty value both come back as an empty string.
    return {};
}

std::string TMultipartBody::boundaryOf(const std::string& contentType)
{
    std::size_t semicolon = contentType.find(';');
    // The media type is compared case-insensitively and with blanks ignored, and everything from
    // the first semicolon is left out of the comparison.
    if (lower(trim(std::string_view(contentType).substr(0, semicolon))) != "multipart/form-data")
        return {};
    return parameter(contentType, "boundary");
}

bool TMultipartBody::parse(const std::string& contentType, std::string_view body)
{
    parts.clear();
    const std::string boundary = boundaryOf(contentType);
    if (boundary.empty()) {
        error = "not multipart/form-data with a boundary";
        return false;
    }
    const std::string delimiter = "--" + boundary;
    std::size_t pos;
    // A body may open directly with the delimiter. After a preamble, the delimiter only counts
    // when a CRLF comes before it.
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        pos = body.find("\r\n" + delimiter);
        if (pos == std::string_view::npos) {
            error = "no boundary in the body";
            return false;
        }
        // pos now points just past the delimiter, where either "--" or the line break that opens a
        // part must follow.
        pos += 2 + delimiter.size();
    }
    for (;;) {
        // "--" straight after a delimiter marks the closing one; parts read before it are kept.
        if (body.substr(pos, 2) == "--")
            break; // closing delimiter
        // Blanks are allowed between a delimiter and its line break.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
            ++pos;
        if (body.substr(pos, 2) != "\r\n") {
            error = "boundary not followed by a line break";
            return false;
        }
        pos += 2;
        Part part;
        // Header lines up to the empty line.
        for (;;) {
            std::size_t eol = body.find("\r\n", pos);
            if (eol == std::string_view::npos) {
                error = "part headers not terminated";
                return false;
            }
            std::string_view line = body.substr(pos, eol - pos);
            pos = eol + 2;
            if (line.empty())
                break;
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                error = "part header without a colon";
                return false;
            }
            part.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        }
        // The CRLF before the next delimiter belongs to that delimiter, not to the data, so data
        // "AB" followed by CRLF--x yields exactly 2 bytes.
        std::size_t next = body.find("\r\n" + delimiter, pos);
        if (next == std::string_view::npos) {
            error = "part not closed by a boundary";
            return false;
        }
        part.data = body.substr(pos, next - pos);
        parts.push_back(std::move(part));
        pos = next + 2 + delimiter.size();
    }
    // A body holding only the closing delimiter passes the loop but fails here.
    if (parts.empty()) {
        error = "no part";
        return false;
    }
    error.clear();
    return true;
}
