/*
 * Keeps a mutex-guarded, append-only list of frames received and sent, each stamped with
 * microseconds since construction on the steady clock, and renders it as text or a file. Readers
 * get copies made under the lock, so they can walk them while other threads keep recording.
 */
#include "sim/frameLog.h"

#include <cstdio>
#include <fstream>

namespace sim {

FrameLog::FrameLog() : start(std::chrono::steady_clock::now()) {}

void FrameLog::record(Direction direction, const std::vector<uint8_t>& bytes) {
    // The time is read before the lock is taken, so two threads recording at once may append their
    // entries out of time order.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const uint64_t us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back({direction, bytes, us});
}

std::vector<FrameLog::Entry> FrameLog::entries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

std::vector<std::vector<uint8_t>> FrameLog::select(Direction direction) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::vector<uint8_t>> out;
    for (const Entry& e : log) {
        if (e.direction == direction) {
            out.push_back(e.bytes);
        }
    }
    return out;
}

std::vector<std::vector<uint8_t>> FrameLog::framesFromHost() const {
    return select(Direction::FromHost);
}

std::vector<std::vector<uint8_t>> FrameLog::answersToHost() const {
    return select(Direction::ToHost);
}

void FrameLog::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}

std::string FrameLog::hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Two hex digits a byte, with a space before every byte but the first; four chars hold "
        // ab" and its terminator, e.g. {0x01, 0xab} gives "01 ab".
        std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

std::string FrameLog::toText() const {
    std::string text;
    for (const Entry& e : entries()) {
        text += std::to_string(e.timeUs);
        text += e.direction == Direction::FromHost ? " RX " : " TX ";
        text += hex(e.bytes);
        text += '\n';
    }
    return text;
}

bool FrameLog::writeFile(const std::string& path) const {
    std::ofstream file(path, std::ios::trunc);
    file << toText();
    // False when the file could not be opened or a write failed.
    return static_cast<bool>(file.flush());
}

}  // namespace sim
