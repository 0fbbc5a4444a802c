#pragma once

#include <curl/curl.h>

#include <string>

// Blocking HTTP on libcurl, enough to talk to the simulator from a test.
class THttp
{
public:
    struct Result
    {
        CURLcode code = CURLE_OK;
        long status = 0;
        std::string body;
        std::string headers; // raw header lines of the last response
    };

    static Result get(const std::string& url, long timeoutMs = 5000);
    // A multipart/form-data upload with one part named "filename", as the upgrader sends it.
    static Result postFile(const std::string& url, const std::string& fileName, const std::string& data,
                           const std::string& authorization = {}, long timeoutMs = 5000);
    // A text/xml body, as the setup upload sends it.
    static Result postXml(const std::string& url, const std::string& body, const std::string& authorization = {},
                          long timeoutMs = 5000);
};
