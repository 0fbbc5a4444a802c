#pragma once

#include <QHash>
#include <QString>

#include <optional>

// One line of a device list file: an address with an optional port and HTTP credentials,
// written as a URL with or without its "http://".
class TDeviceListLine
{
public:
    struct TDevice
    {
        QString host;
        int port = 80;
        QString userName;
        QString password;
    };

    // The device a line names; nothing for an empty line, a "#" comment or a line that is
    // not a URL with a host. White space at both ends does not count.
    static std::optional<TDevice> parse(const QString& ALine);

    // The line that parse() reads back as ADevice: "http://", the credentials when there are
    // any ("user:password@", ASCII other than letters, digits and "-._~" percent-encoded), the
    // host and always the port.
    static QString format(const TDevice& ADevice);
    // Every device of a list file by "host:port"; empty when the file cannot be read.
    static QHash<QString, TDevice> readByDevice(const QString& APath);
};
