#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// The body of a hostile document reply, made piece by piece as the peer takes it, so that an
// endless or huge body costs the simulator no more than the piece in flight.
class THostileBody
{
public:
    // Never ends: the document's head, then one sensor set after another.
    static THostileBody endless(const std::string& document);
    // Exactly ASize bytes (at least the document's own size): a complete, well-formed document
    // whose root is padded with unknown elements.
    static THostileBody huge(const std::string& document, unsigned long long ASize);
    // The document with ADepth unknown elements nested inside each other before its root closes.
    static THostileBody deep(const std::string& document, int ADepth);
    // ASize random bytes.
    static THostileBody garbage(unsigned long long ASize, unsigned ASeed);

    bool endlessBody() const { return endless_; }
    // Total length; meaningless for an endless body.
    unsigned long long size() const { return size_; }
    bool done() const { return !endless_ && produced_ >= size_; }
    unsigned long long produced() const { return produced_; }
    // The next piece, at most AMax bytes; empty once the body is complete.
    std::string next(std::size_t AMax);

private:
    // A run of one text repeated; count 0 with endless_ set means forever.
    struct Run
    {
        std::string unit;
        unsigned long long count;
    };

    static void split(const std::string& document, std::string& head, std::string& tail);

    std::vector<Run> runs_;
    std::size_t run_ = 0;
    unsigned long long repeat_ = 0; // units of the current run already given
    std::size_t offset_ = 0;        // bytes of the current unit already given
    bool endless_ = false;
    bool random_ = false;
    std::mt19937 generator_;
    unsigned long long size_ = 0;
    unsigned long long produced_ = 0;
};
