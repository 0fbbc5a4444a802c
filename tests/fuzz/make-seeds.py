#!/usr/bin/env python3
"""Writes the seed corpora under corpus/. Run it again after changing a seed here.

Inputs of xml-document and search-answer end in a block-size trailer (see TFuzzInput.h):
the payload, then n sizes of 2 bytes (little-endian, size = value + 1), then a byte n.
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
documents = os.path.join(here, "..", "data", "documents")


def trailer(sizes):
    return b"".join(struct.pack("<H", s - 1) for s in sizes) + bytes([len(sizes)])


def write(target, name, data):
    directory = os.path.join(here, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# Device documents: small fixtures of the SDK tests, fed whole or in odd blocks.
for name, sizes in [
    ("kestrion-values.xml", [1, 7, 64]),
    ("meters.xml", []),
    ("cdata-text.xml", [3, 1]),
    ("setup-namespaced.xml", [100]),
    ("brisca-counters-after.xml", [13]),
    ("talvo-model43.xml", [2, 200]),
    ("ostrel-imei.xml", [5]),
    ("entries-before-model.xml", []),
    ("unclosed-container.xml", [4]),
    ("trailing-junk.xml", [1]),
    ("latin1-encoding.xml", [2, 3]),
]:
    with open(os.path.join(documents, name), "rb") as f:
        write("xml-document", name, f.read() + trailer(sizes))

# Device list files.
write("device-list-line", "three-devices.txt",
      b"# office\n192.168.1.10\nhttp://admin:@192.168.1.11:81\n\nHTTP://user:secret@10.0.0.5\n")
write("device-list-line", "odd-lines.txt",
      b"  \t127.0.0.5:8080  \r\nhost:abc\nhttp://a%40b:p%3Ass@127.0.0.6:81/path?q#f\n[::1]:81\n#x\n")
write("device-list-line", "names.txt", b"Device-7.local\nuser@example.invalid:65535\nhttp://:pw@h\n")
# Credentials that end early unless written back encoded.
write("device-list-line", "encoded-credentials.txt",
      b"tech:s%40cret@127.0.0.12\nu:p%2Fw%23x%3Fy@h:81\nu%3Av:a%0Ab%25@h\n")

# Firmware storage script replies.
write("firmware-reply", "valid.js", b'finishLatestFWDetection("1.2.3", "http://fw.invalid/a/kestrion_1.2.3.zlm")\n')
write("firmware-reply", "greedy.js", b'finishLatestFWDetection("4.0",\n\t"http://h/x")"y")tail')
write("firmware-reply", "empty-version.js", b'finishLatestFWDetection("", "http://h/x")')
write("firmware-reply", "leading-bom.js", b'\xef\xbb\xbffinishLatestFWDetection("1.0", "u")')

# UDP datagrams (docs/udp-search-protocol.md).
REQUEST_ID = 0x2A17C0DE


def header(kind, request_id=REQUEST_ID):
    return b"ZLMS" + bytes([1, kind]) + b"\0\0" + struct.pack("<I", request_id)


def text(value, width):
    return value.ljust(width, b"\0")[:width]


def entry(name=b"Server room", address=b"127.0.0.9", version=b"1.2.3", model=b"Kestrion",
          device_type=3, extension=0, fill=None):
    if fill is not None:
        return fill * 512
    e = bytearray(512)
    struct.pack_into("<HH", e, 0, 7, 80)
    e[4:104] = text(name, 100)
    e[104:120] = text(address, 16)
    e[184:212] = text(version, 28)
    e[212:313] = text(model, 101)
    struct.pack_into("<H", e, 350, device_type)
    e[367] = extension
    e[386:512] = text(b"text four", 126)
    return bytes(e)


def answer(token, body, length=512, request_id=REQUEST_ID):
    return header(2, request_id) + struct.pack("<QHH", token, length, 0) + body[:length]


normal = answer(1, entry())
write("search-answer", "one-answer.bin", normal + trailer([]))
write("search-answer", "two-answers.bin", normal + answer(2, entry(address=b"", extension=1)) + trailer([len(normal)]))
write("search-answer", "unterminated-texts.bin", answer(3, entry(fill=b"A")) + trailer([]))
write("search-answer", "short-entry.bin", answer(4, entry(), length=300) + trailer([]))
write("search-answer", "foreign-id.bin", answer(5, entry(), request_id=7) + trailer([]))
setup_answer = header(4) + struct.pack("<Qi", 1, 1) + text(b"refused", 104)
search_request = header(1) + struct.pack("<i", 1) + text(b"Zlm-Zevuroda", 64)
setup_request = header(3) + struct.pack("<Qi4iHH", 1, 1, 0, 0, 0, 0, 512, 0) + entry()
write("search-answer", "other-types.bin", setup_answer + search_request + setup_request +
      trailer([len(setup_answer), len(search_request)]))
