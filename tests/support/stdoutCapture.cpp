/*
 * Redirects descriptor 1 into an anonymous memfd for as long as a StdoutCapture lives. The live
 * captures form a stack, kept by the file-wide innermost pointer and each object's outer link. The
 * constructor flushes, keeps a close-on-exec duplicate of descriptor 1 and points descriptor 1 at
 * the memfd; end() flushes again and puts the saved descriptor back. Reads use pread from offset
 * 0, so they never move the shared file position that writers append at. The count of gtest result
 * parts taken at the start lets the outermost capture copy later failures to standard error.
 */
#include "stdoutCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace zelvik_test {
namespace {

StdoutCapture* innermost = nullptr;

void flushStdout() {
    std::cout.flush();
    // std::cout and C stdio each hold their own buffer; text left in either one at a switch would
    // land in the file the switch moves away from.
    std::fflush(stdout);
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("StdoutCapture: ") + what + ": " + std::strerror(errno));
}

const testing::TestResult* currentResult() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->result() : nullptr;
}

int failureParts() {
    const testing::TestResult* result = currentResult();
    return result ? result->total_part_count() : 0;
}

void reprintFailures(int from) {
    const testing::TestResult* result = currentResult();
    if (!result) return;
    for (int i = from; i < result->total_part_count(); ++i) {
        const testing::TestPartResult& part = result->GetTestPartResult(i);
        if (!part.failed()) continue;
        std::fprintf(stderr, "%s:%d: Failure (while standard output was captured)\n%s\n",
                     part.file_name() ? part.file_name() : "unknown file", part.line_number(),
                     part.message());
    }
}

}  // namespace

StdoutCapture::StdoutCapture() {
    flushStdout();
    file = memfd_create("zelvik-stdout", MFD_CLOEXEC);
    if (file < 0) fail("memfd_create");
    savedStdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (savedStdout < 0 || dup2(file, STDOUT_FILENO) < 0) {
        // close can overwrite errno, so the first error is kept and put back for fail() to format.
        const int error = errno;
        if (savedStdout >= 0) close(savedStdout);
        close(file);
        errno = error;
        fail("cannot redirect descriptor 1");
    }
    failuresBefore = failureParts();
    outer = innermost;
    innermost = this;
    active = true;
}

StdoutCapture::~StdoutCapture() {
    end();
    close(file);
}

void StdoutCapture::end() {
    if (!active) return;
    if (innermost != this) {
        std::fputs("StdoutCapture: an outer capture ended while an inner one was active\n", stderr);
        std::abort();
    }
    flushStdout();
    // The saved descriptor was taken while any outer capture was active, so restoring it makes the
    // outer capture's memfd, or the real standard output, descriptor 1 again.
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    innermost = outer;
    active = false;
    // Written once, by the outermost capture, which covers the inner ones.
    if (!outer) reprintFailures(failuresBefore);
}

std::string StdoutCapture::take() {
    end();
    return text();
}

std::string StdoutCapture::text() const {
    if (active) flushStdout();
    std::string all;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(file, chunk, sizeof chunk, at);
        if (n <= 0) break;
        all.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    return all;
}

std::vector<std::string> StdoutCapture::lines() const {
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

size_t StdoutCapture::count(const std::string& piece) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) ++n;
    return n;
}

}  // namespace zelvik_test
