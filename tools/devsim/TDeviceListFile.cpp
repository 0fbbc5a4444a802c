/*
 * Turns the simulator's device records into the plain-text list file: for each device, a comment
 * line with its name, family, model, firmware, credentials note and fault, then an http URL line.
 * write collects each device's describe() record into a JSON array, renders it through text,
 * writes it in one call and reports the errno text on failure. Names and versions pass through
 * oneLine and user info through encodeUserInfo before they reach the file.
 */
#include "TDeviceListFile.h"

#include "TSimDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

using nlohmann::json;

namespace {

// User names and passwords go into the URL percent-encoded, so ":", "@" or "#" in them cannot
// move the host; the upgrader decodes them again.
std::string encodeUserInfo(const std::string& text)
{
    // Letters, digits and -._~ stay; every other byte becomes % and two upper-case hex digits, so
    // "a@b" gives "a%40b".
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

// A name with a line break would end the comment and turn its rest into a list line.
std::string oneLine(std::string text)
{
    // Control bytes and DEL become spaces; bytes from 0x80 up are kept unchanged.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return text;
}

// Anything but a JSON string, including a missing field read as null, gives the fallback.
std::string textOr(const json& value, const std::string& fallback)
{
    return value.is_string() ? value.get<std::string>() : fallback;
}

} // namespace

std::string TDeviceListFile::text(const json& devices)
{
    std::string list = "# Devices of zlm-devsim, one per line, with the ports of this run\n";
    for (const json& device : devices) {
        const std::string user = textOr(device.value("user", json()), "");
        const std::string password = textOr(device.value("password", json()), "");
        // Either field alone is enough: user "admin" with an empty password still writes "admin:@"
        // before the host.
        const bool credentials = !user.empty() || !password.empty();
        const std::string fault = textOr(device.value("fault", json()), "none");

        list += "# " + oneLine(textOr(device.value("name", json()), "")) + ": " +
                textOr(device.value("family", json()), "") + " model " + std::to_string(device.value("model", 0)) +
                ", firmware " + oneLine(textOr(device.value("version", json()), ""));
        if (credentials)
            list += ", uploads need the credentials below";
        if (fault != "none")
            list += ", fault " + fault;
        list += "\nhttp://";
        if (credentials)
            list += encodeUserInfo(user) + ":" + encodeUserInfo(password) + "@";
        list += textOr(device.value("address", json()), "") + ":" + std::to_string(device.value("port", 0)) + "\n";
    }
    return list;
}

bool TDeviceListFile::write(const std::string& path, const std::vector<std::unique_ptr<TSimDevice>>& devices,
                            std::string& error)
{
    json records = json::array();
    for (const auto& device : devices)
        records.push_back(device->describe());
    const std::string content = text(records);

    // Mode "w" truncates an existing list, so the file holds only the devices of this run.
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write the list file " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool complete = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // errno is saved before fclose can change it; when the write was complete only fclose can have
    // failed, so its errno is reported instead.
    const int writeErrno = errno;
    if (std::fclose(file) != 0 || !complete) {
        error = "cannot write the list file " + path + ": " + std::strerror(complete ? errno : writeErrno);
        return false;
    }
    return true;
}
