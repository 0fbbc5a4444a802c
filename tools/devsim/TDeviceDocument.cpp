/*
 * Builds the values.xml and setup.xml text a simulated device serves, shaped by its family. build
 * writes the XML declaration and a root element, which only the Talvo shape prefixes with a
 * namespace. It then writes the agent block through writeAgent, a body through writeValuesBody or
 * writeSetupBody, and the root's end tag. Every piece goes through a Writer that appends straight
 * to the one output string, escaping leaf text but never tag names or raw markup. When malformed
 * is set, the finished text has its first Agent end tag renamed.
 */
#include "TDeviceDocument.h"

#include "TDeviceProfile.h"
#include "TFamilyInfo.h"

#include <string>

namespace {

using Shape = TFamilyInfo::Shape;

// Small helper so the documents below read like the XML they produce.
class Writer
{
public:
    // Holds a reference to the caller's string, which must outlive the writer; every call appends
    // at once and nothing is buffered.
    explicit Writer(std::string& out) : out_(out) {}

    void open(const char* tag) { out_.append("<").append(tag).append(">"); }
    void open(const char* tag, int id)
    {
        out_.append("<").append(tag).append(" id=\"").append(std::to_string(id)).append("\">");
    }
    // Only close ends its line; open and leaf add no line break, so an entry stays on one line
    // until its end tag or a raw newline.
    void close(const char* tag) { out_.append("</").append(tag).append(">\n"); }
    // Escapes the text but writes the tag as given, so tags must be literal names: leaf("Name",
    // "A&B") gives <Name>A&amp;B</Name>.
    void leaf(const char* tag, const std::string& text)
    {
        out_.append("<")
            .append(tag)
            .append(">")
            .append(TDeviceDocument::escape(text))
            .append("</")
            .append(tag)
            .append(">");
    }
    void leaf(const char* tag, long long value) { leaf(tag, std::to_string(value)); }
    void raw(const char* text) { out_.append(text); }

private:
    std::string& out_;
};

int octetOf(const std::string& address)
{
    std::size_t dot = address.rfind('.');
    return dot == std::string::npos ? 0 : std::atoi(address.c_str() + dot + 1);
}

// A temperature that differs a little from device to device.
std::string temperature(const TDeviceProfile& profile)
{
    // An octet of 0..255 keeps tenths in 195..234, so the text runs from "19.5" to "23.4"; octet
    // 12 gives 207, written "20.7".
    int tenths = 195 + octetOf(profile.address) % 40;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Writes Version, XmlVer, the optional name and model, one identity element, IP and, for values
// only, Uptime, in that order; XmlVer is "1.01" for values and "1.00" for setup.
void writeAgent(Writer& w, const TDeviceProfile& profile, const TDeviceDocument& doc, TDeviceDocument::Kind kind)
{
    // profile.family is dereferenced without a check, so a profile must have a family before build
    // is called.
    const Shape shape = profile.family->shape;
    w.open("Agent");
    w.raw("\n");
    w.leaf("Version", doc.version);
    w.leaf("XmlVer", kind == TDeviceDocument::Kind::Values ? "1.01" : "1.00");
    if (shape != Shape::Ostrel)
        w.leaf("DeviceName", doc.name);
    if (doc.withModel)
        w.leaf("Model", profile.model);
    // IMEI takes precedence: a family that identifies by IMEI writes it whatever its shape; of the
    // rest, Pendra writes EthMAC and every other shape MAC.
    if (profile.family->identifiesByImei)
        w.leaf("IMEI", profile.imei);
    else if (shape == Shape::Pendra)
        w.leaf("EthMAC", profile.mac);
    else
        w.leaf("MAC", profile.mac);
    w.leaf("IP", profile.address);
    if (kind == TDeviceDocument::Kind::Values)
        w.leaf("Uptime", doc.uptime);
    w.raw("\n");
    if (shape == Shape::Kestrion || shape == Shape::Brisca)
        w.raw("<Features><Feature>SNMP</Feature><Feature>Email</Feature><Feature>Syslog</Feature></Features>\n");
    w.close("Agent");
    if (shape == Shape::Ostrel) {
        // This family writes its name outside the agent, in lower case.
        w.leaf("devicename", doc.name);
        w.raw("\n");
    }
}

// Families that take the precision from units and values write plain decimals; the others add Exp.
void writeSensor(Writer& w, bool withExp, int id, const char* name, const char* unit, const std::string& value,
                 const char* min, const char* max, int state, int snmp, int email)
{
    w.open("Entry");
    w.leaf("ID", id);
    w.leaf("Name", name);
    w.leaf("Units", unit);
    w.leaf("Value", value);
    // Exp is minus the digit count after the first dot: "23.95" has its dot at index 2 of 5
    // characters, giving -(5-2-1) = -2, and "67" gives 0.
    if (withExp) {
        std::size_t dot = value.find('.');
        w.leaf("Exp", dot == std::string::npos ? 0 : -static_cast<long long>(value.size() - dot - 1));
    }
    w.leaf("Min", min);
    w.leaf("Max", max);
    w.leaf("Hyst", "0.5");
    w.leaf("State", state);
    w.leaf("SNMPTrap", snmp);
    w.leaf("EmailSMS", email);
    w.close("Entry");
}

// A negative counter or alarm leaves out Cnt or Alarm, so -1 means the entry has no such element.
void writeBinaryInput(Writer& w, int id, const char* name, int value, int state, int counter, int alarm)
{
    w.open("Entry");
    w.leaf("ID", id);
    w.leaf("Name", name);
    w.leaf("Value", value);
    w.leaf("AlarmState", state);
    if (counter >= 0)
        w.leaf("Cnt", counter);
    if (alarm >= 0)
        w.leaf("Alarm", alarm);
    w.close("Entry");
}

// Inputs written this way carry their ID as an attribute and sit outside any set, unlike the Entry
// elements of BinaryInSet.
void writeInputElement(Writer& w, int id, const char* name, int value, int state)
{
    w.open("Input", id);
    w.leaf("Name", name);
    w.leaf("Value", value);
    w.leaf("State", state);
    w.close("Input");
}

void writeOutput(Writer& w, int id, const char* name, int value, int type, int mode)
{
    w.open("Entry");
    w.leaf("ID", id);
    w.leaf("Name", name);
    w.leaf("Value", value);
    w.leaf("Type", type);
    w.leaf("Mode", mode);
    w.close("Entry");
}

// Exp comes from the caller, not from the value text, and State is always 2.
void writeMeterValue(Writer& w, int id, const char* name, const char* value, const char* unit, int exp)
{
    w.open("Val", id);
    w.leaf("Name", name);
    w.leaf("Value", value);
    w.leaf("Unit", unit);
    w.leaf("Exp", exp);
    w.leaf("State", 2);
    w.close("Val");
}

void writeValuesBody(Writer& w, const TDeviceProfile& profile)
{
    // Computed once, so every temperature sensor of one device shows the same value.
    const std::string temp = temperature(profile);
    // Each of the six shapes has a case and there is no default, so a new shape writes no values
    // body until it gets one.
    switch (profile.family->shape) {
    case Shape::Kestrion:
        w.raw("<SenSet>\n");
        writeSensor(w, false, 1, "Server room", "C", temp, "5.0", "35.0", 0, 1, 0);
        writeSensor(w, false, 2, "Humidity", "%RH", "41.3", "20.0", "80.0", 0, 0, 1);
        writeSensor(w, false, 3, "Probe 3", "C", "-999.9", "0.0", "0.0", 4, 0, 0);
        w.close("SenSet");
        w.raw("<BinaryInSet>\n");
        writeBinaryInput(w, 1, "Door", 0, 0, -1, 0);
        w.close("BinaryInSet");
        w.raw("<BinaryOutSet>\n");
        writeOutput(w, 1, "Siren", 0, 0, 1);
        w.close("BinaryOutSet");
        break;
    case Shape::Brisca:
        w.raw("<SenSet>\n");
        writeSensor(w, false, 1, "Cold store", "C", "-18.5", "-25.0", "-15.0", 0, 1, 1);
        writeSensor(w, false, 2, "Supply", "V", "23.95", "22.0", "26.0", 0, 0, 0);
        w.close("SenSet");
        w.raw("<BinaryInSet>\n");
        writeBinaryInput(w, 1, "Pulse meter", 0, 0, 4711, 0);
        writeBinaryInput(w, 2, "Flood", 1, 0, 0, 0);
        w.close("BinaryInSet");
        // After the inputs, so they turn into counting inputs.
        w.raw("<Counters>");
        w.leaf("E", "1");
        w.close("Counters");
        w.raw("<BinaryOutSet>\n");
        writeOutput(w, 1, "Relay", 1, 0, 2);
        w.close("BinaryOutSet");
        break;
    case Shape::Talvo:
        w.raw("<SenSet>\n");
        if (profile.model == 43) {
            // The water-leak model reports its detector as a sensor.
            w.open("Entry");
            w.leaf("ID", 1);
            w.leaf("Name", "Water leak");
            w.leaf("Units", "WLD");
            w.leaf("Value", "0");
            w.leaf("State", 1);
            w.close("Entry");
        } else {
            writeSensor(w, false, 1, "Outdoor", "C", temp, "-30.0", "50.0", 1, 1, 0);
            writeSensor(w, false, 2, "Pressure", "kPa", "101.32", "90.0", "110.0", 1, 0, 0);
        }
        w.close("SenSet");
        writeInputElement(w, 1, "Contact 1", 1, 0);
        writeInputElement(w, 2, "Contact 2", 0, 1);
        break;
    case Shape::Pendra:
        w.raw("<SenSet>\n");
        writeSensor(w, true, 1, "Rack inlet", "C", temp, "10.0", "30.0", 1, 1, 1);
        writeSensor(w, true, 2, "Current", "mA", "12.4", "4.0", "20.0", 1, 0, 0);
        w.close("SenSet");
        w.raw("<BinaryInSet>\n");
        writeBinaryInput(w, 1, "Smoke", 0, 1, -1, -1);
        w.close("BinaryInSet");
        break;
    case Shape::Ostrel:
        w.raw("<SenSet>\n");
        writeSensor(w, true, 1, "GSM signal", "%", "67", "10", "100", 1, 0, 1);
        writeSensor(w, true, 2, "Battery", "V", "3.91", "3.40", "4.20", 1, 0, 1);
        writeSensor(w, true, 3, "Enclosure", "C", temp, "-20.0", "60.0", 1, 0, 0);
        w.close("SenSet");
        writeInputElement(w, 1, "Tamper", 0, 0);
        break;
    case Shape::Corvane:
        w.open("Meter", 1);
        w.leaf("Name", "Main meter");
        w.leaf("SecAddress", "12345678");
        w.raw("\n");
        writeMeterValue(w, 1, "Energy", "15234.7", "kWh", -1);
        writeMeterValue(w, 2, "Power", "2.35", "kW", -2);
        w.close("Meter");
        w.raw("<SenSet>\n");
        writeSensor(w, true, 1, "Meter cabinet", "C", temp, "0.0", "45.0", 2, 0, 0);
        w.close("SenSet");
        break;
    }
}

// The same for every family: network settings with the profile's address and port, then one sensor
// entry with limits but no Value or State.
void writeSetupBody(Writer& w, const TDeviceProfile& profile)
{
    w.raw("<Network>");
    w.leaf("IP", profile.address);
    w.leaf("Mask", "255.0.0.0");
    w.leaf("HttpPort", profile.port);
    w.close("Network");
    w.raw("<SenSet>\n");
    w.open("Entry");
    w.leaf("ID", 1);
    w.leaf("Name", "Sensor 1");
    w.leaf("Min", "5.0");
    w.leaf("Max", "35.0");
    w.leaf("Hyst", "0.5");
    w.leaf("SNMPTrap", 1);
    w.leaf("EmailSMS", 0);
    w.close("Entry");
    w.close("SenSet");
}

} // namespace

// Replaces &, <, > and " with entities and copies every other byte; reserving the input's size
// covers text with nothing to replace.
std::string TDeviceDocument::escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string TDeviceDocument::build(Kind kind, const TDeviceProfile& profile) const
{
    std::string out;
    out.reserve(2048);
    Writer w(out);
    // Only Talvo prefixes its root, val: for values and set: for setup; root must name the same
    // element as the opening tag written below, so that close(root) matches it.
    const bool prefixed = profile.family->shape == Shape::Talvo;
    const char* root = prefixed ? (kind == Kind::Values ? "val:Root" : "set:Root") : "Root";
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (prefixed)
        out += kind == Kind::Values ? "<val:Root xmlns:val=\"urn:zelmora:values\">\n"
                                    : "<set:Root xmlns:set=\"urn:zelmora:setup\">\n";
    else
        out += "<Root>\n";
    // The agent comes before the body, so the end tag the malformed step looks for is always there
    // and always the first of its kind.
    writeAgent(w, profile, *this, kind);
    if (kind == Kind::Values)
        writeValuesBody(w, profile);
    else
        writeSetupBody(w, profile);
    w.close(root);
    // Only the first </Agent> is renamed; 8 is the length of that tag and of its replacement, so
    // the rest of the text keeps its offsets.
    if (malformed) {
        // A mismatched end tag: any XML reader stops with a fatal error there.
        std::size_t at = out.find("</Agent>");
        if (at != std::string::npos)
            out.replace(at, 8, "</Agnet>");
    }
    return out;
}
