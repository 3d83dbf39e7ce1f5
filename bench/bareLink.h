#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Exchange;

// The adapter's serial device driven the plainest way: one write() per
// frame, then poll() and read() until the whole answer is in. It shares
// nothing with the library, so it shows what the link costs at the least.
class BareLink {
public:
    explicit BareLink(const std::string& path);  // throws std::runtime_error
    ~BareLink();
    BareLink(const BareLink&) = delete;
    BareLink& operator=(const BareLink&) = delete;

    // False when the frame does not go out whole or the answer's
    // answerLength bytes are not all in within timeoutMs.
    bool exchange(const uint8_t* frame, size_t length, uint8_t* answer, size_t answerLength,
                  int timeoutMs);
    // The same for one step of a script: also false when the answer does not
    // begin as the step says.
    bool exchange(const Exchange& step, uint8_t* answer);
    // Reads and drops what arrives until the line has been quiet for quietMs.
    void discardInput(int quietMs);

private:
    int fd;
};
