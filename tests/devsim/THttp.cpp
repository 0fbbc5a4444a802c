/*
 * Each request builds a fresh curl easy handle in prepare(), which sets the URL, a time-out, no
 * proxy, and callbacks that append body and header bytes to the Result. finish() then attaches the
 * request headers, runs the transfer, records the curl code and the HTTP status, and frees the
 * handle. curl_global_init runs only once, on the first request, through a function-local static.
 */
#include "THttp.h"

namespace {

// Returning the full byte count tells curl that everything was taken. Any other value would make
// curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

CURL* prepare(const std::string& url, long timeoutMs, THttp::Result& result)
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // "*" bypasses any proxy from the environment, so requests to loopback addresses go straight
    // to the simulator.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps curl from using signals for its time-outs, which matters when requests come from
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    // The header callback collects into result.headers, so these lines also hold any interim and
    // redirect responses before the last one.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    return curl;
}

void finish(CURL* curl, curl_slist* headers, THttp::Result& result)
{
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    result.code = curl_easy_perform(curl);
    // The status stays 0 when no response arrives at all, which the fault tests check for.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

curl_slist* baseHeaders(const std::string& authorization)
{
    // The upgrader sends no "Expect: 100-continue"; neither do we.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (!authorization.empty())
        headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
    return headers;
}

} // namespace

THttp::Result THttp::get(const std::string& url, long timeoutMs)
{
    Result result;
    CURL* curl = prepare(url, timeoutMs, result);
    finish(curl, nullptr, result);
    return result;
}

THttp::Result THttp::postFile(const std::string& url, const std::string& fileName, const std::string& data,
                              const std::string& authorization, long timeoutMs)
{
    Result result;
    CURL* curl = prepare(url, timeoutMs, result);
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "filename");
    curl_mime_filename(part, fileName.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_mime_data(part, data.data(), data.size());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    finish(curl, baseHeaders(authorization), result);
    // The MIME structure is only referenced during the transfer, so it is freed after finish() has
    // performed it.
    curl_mime_free(mime);
    return result;
}

THttp::Result THttp::postXml(const std::string& url, const std::string& body, const std::string& authorization,
                             long timeoutMs)
{
    Result result;
    CURL* curl = prepare(url, timeoutMs, result);
    // CURLOPT_POSTFIELDS keeps a pointer rather than a copy. body outlives the transfer because
    // finish() runs before this function returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_slist* headers = baseHeaders(authorization);
    headers = curl_slist_append(headers, "Content-Type: text/xml");
    finish(curl, headers, result);
    return result;
}
