#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A multipart/form-data request body split into its parts. The body is referenced, not copied.
class TMultipartBody
{
public:
    struct Part
    {
        std::vector<std::pair<std::string, std::string>> headers; // names in lower case
        std::string_view data;

        const std::string* header(const std::string& lowerName) const;
        // Parameters of Content-Disposition; empty when absent.
        std::string fieldName() const;
        std::string fileName() const;
    };

    std::vector<Part> parts;
    std::string error; // why parse() failed

    // False (with error set) when the content type is not multipart with a boundary, or the body
    // does not hold a complete part.
    bool parse(const std::string& contentType, std::string_view body);

    static std::string boundaryOf(const std::string& contentType);
    // A parameter of a header value such as Content-Disposition. Quoted values are taken as the
    // senders write them, without escapes: a quote ends the value only at the end of the header
    // or before "; name=" of a next parameter.
    static std::string parameter(const std::string& headerValue, const std::string& lowerName);
};
