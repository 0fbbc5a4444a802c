/*
 * Serves a reply body as a list of runs, each one text repeated a set number of times, or as
 * seeded random bytes. next() walks the runs with three cursors (run, repeat, byte offset), so
 * only the piece being sent exists in memory. The document-based factories cut the document just
 * before its last end tag and put their filler between that head and the tail.
 */
#include "THostileBody.h"

#include <algorithm>

namespace {

// One sensor per set, so every unit adds an entry to what a reader builds.
const char endlessUnit[] = "<SenSet><Entry><Name>Probe</Name><Value>21.5</Value><Units>C</Units><ID>1</ID>"
                           "</Entry></SenSet>\n";
const char padUnit[] =
    "<Pad>zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz</Pad>\n";

} // namespace

void THostileBody::split(const std::string& document, std::string& head, std::string& tail)
{
    // The root's end tag is the last tag of every document.
    const std::size_t end = document.rfind("</");
    // With no "</" the whole document is the head and the tail is empty, so "abc" gives head "abc"
    // and tail "".
    head = document.substr(0, end == std::string::npos ? document.size() : end);
    tail = end == std::string::npos ? std::string() : document.substr(end);
}

THostileBody THostileBody::endless(const std::string& document)
{
    THostileBody body;
    std::string head, tail;
    split(document, head, tail);
    // The second run has count 0, which with endless_ set repeats forever, so the tail never
    // follows and the root never closes.
    body.runs_ = {{head, 1}, {endlessUnit, 0}};
    body.endless_ = true;
    return body;
}

THostileBody THostileBody::huge(const std::string& document, unsigned long long ASize)
{
    THostileBody body;
    std::string head, tail;
    split(document, head, tail);
    const unsigned long long fixed = head.size() + tail.size();
    // When ASize is below the document's own size, room is 0 and size_ stays at the document's
    // length.
    const unsigned long long room = ASize > fixed ? ASize - fixed : 0;
    // sizeof counts the terminating zero, hence the minus one to get the unit's text length.
    const unsigned long long pads = room / (sizeof padUnit - 1);
    // The rest is white space between elements, which any reader skips.
    body.runs_ = {{head, 1}, {padUnit, pads}, {" ", room - pads * (sizeof padUnit - 1)}, {tail, 1}};
    body.size_ = fixed + room;
    return body;
}

THostileBody THostileBody::deep(const std::string& document, int ADepth)
{
    THostileBody body;
    std::string head, tail;
    split(document, head, tail);
    // A negative depth becomes 0, which reproduces the document unchanged.
    const auto depth = static_cast<unsigned long long>(std::max(ADepth, 0));
    body.runs_ = {{head, 1}, {"<n>", depth}, {"</n>", depth}, {tail, 1}};
    // 7 is the 3 bytes of "<n>" plus the 4 of "</n>", so a depth of 2 adds 14 bytes.
    body.size_ = head.size() + tail.size() + 7 * depth;
    return body;
}

THostileBody THostileBody::garbage(unsigned long long ASize, unsigned ASeed)
{
    THostileBody body;
    body.random_ = true;
    // The same seed always yields the same bytes.
    body.generator_.seed(ASeed);
    body.size_ = ASize;
    return body;
}

std::string THostileBody::next(std::size_t AMax)
{
    std::string piece;
    if (random_) {
        // produced_ never passes size_ here, so the subtraction cannot wrap, and the final call
        // returns an empty piece.
        const auto n = static_cast<std::size_t>(std::min<unsigned long long>(AMax, size_ - produced_));
        piece.resize(n);
        for (char& byte : piece)
            byte = static_cast<char>(generator_() & 0xff);
        produced_ += n;
        return piece;
    }
    while (piece.size() < AMax && run_ < runs_.size()) {
        const Run& run = runs_[run_];
        const bool forever = endless_ && run.count == 0;
        // An empty unit is skipped even in an endless run, otherwise the loop would spin forever
        // without producing a byte.
        if ((!forever && repeat_ >= run.count) || run.unit.empty()) {
            ++run_;
            repeat_ = 0;
            offset_ = 0;
            continue;
        }
        // A piece may end partway through a unit; offset_ keeps the resume point, so a 4-byte unit
        // read with AMax 3 comes out as 3 bytes, then 1 byte.
        const std::size_t n = std::min(AMax - piece.size(), run.unit.size() - offset_);
        piece.append(run.unit, offset_, n);
        offset_ += n;
        if (offset_ == run.unit.size()) {
            offset_ = 0;
            ++repeat_;
        }
    }
    produced_ += piece.size();
    return piece;
}
