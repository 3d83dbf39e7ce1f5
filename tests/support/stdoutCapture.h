#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelvik_test {

// Standard output while the object lives, taken at descriptor 1: std::cout,
// printf and puts alike, also from other threads. The text goes to an
// anonymous in-memory file, never a pipe, so a long run of output cannot
// block the writer. Child processes started meanwhile write into it too,
// unless they are given a standard output of their own.
//
// Captures nest: the innermost one gets the text. They must end innermost
// first; ending an outer one while an inner one is active aborts the test.
// Failures reported while a capture is active land in it; they are written
// again to standard error when the outermost one ends.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written since the capture began; may be read while it goes on.
    std::string text() const;
    std::vector<std::string> lines() const;
    size_t count(const std::string& piece) const;

    // Ends the capture and gives its text; text() still gives it afterwards.
    std::string take();

private:
    void end();

    int file = -1;
    int savedStdout = -1;
    int failuresBefore = 0;
    bool active = false;
    StdoutCapture* outer = nullptr;
};

}  // namespace zelvik_test
