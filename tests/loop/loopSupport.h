#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace looptest {

// Standard output while the object lives, safe to read while loop threads
// write: every character goes through overflow/xsputn under the lock.
class SharedStdout : public std::streambuf {
public:
    SharedStdout() : saved(std::cout.rdbuf(this)) {}
    ~SharedStdout() override { std::cout.rdbuf(saved); }
    SharedStdout(const SharedStdout&) = delete;
    SharedStdout& operator=(const SharedStdout&) = delete;

    std::string str() {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }
    size_t count(const std::string& line) {
        const std::string all = str();
        size_t n = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) {
            ++n;
        }
        return n;
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(mutex);
            text += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex);
        text.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::mutex mutex;
    std::string text;
    std::streambuf* saved;
};

// Polls until the condition holds or a generous limit passes; the loop runs
// on a shared, noisy machine, so only the outcome is asserted, never speed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace looptest
