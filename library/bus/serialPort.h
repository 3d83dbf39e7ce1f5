#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>

// What the USB and UART transports share: the raw terminal set-up, the timed
// read of one answer on the monotonic clock, and the rule that no exchange
// takes another exchange's answer.
//
// The adapter's answers carry no sequence number, so an answer that comes
// after its time-out, or comes twice, looks like the answer to whatever
// request went out last. Before a request that waits for an answer the port
// therefore drops what is already waiting (it cannot answer a request not
// yet sent); after an answer that was missing, short or followed by surplus
// bytes, it first waits until the line has been quiet for that exchange's
// time-out, so that a late answer still on its way is dropped too.
//
// Threads: one object per port. readAnswer and settleBeforeRequest read the
// port and change the settle state, so the transport calls both under its
// receive lock.
class SerialPort {
public:
    // 8 data bits, no parity, one stop bit, receiver on, modem lines
    // ignored; no line editing, echo, signals, software flow control or
    // CR/NL translation; reads return at once with what is waiting.
    static void makeRaw(termios& settings);

    // Microseconds of the monotonic clock: a step of the wall clock neither
    // stretches nor cuts a wait.
    static int64_t nowUs();

    // Reads up to `wanted` bytes of one answer from `fd` into `into` within
    // `timeoutMs`: each burst in one read, the waits in poll. What arrived by
    // the deadline is still taken. Answers the number of bytes read; nothing
    // is read when the time-out or `wanted` is 0 or less.
    int readAnswer(int fd, char* into, int wanted, int timeoutMs);

    // Call before sending a request that waits for its answer.
    void settleBeforeRequest(int fd);

    // True once the device has hung up or reported an I/O error: no answer
    // can come any more.
    bool deviceLost() const { return lost; }
    // Records the errno of a failed read or write.
    void noteIoError(int error);

private:
    enum class Ready { Data, Quiet, Gone };
    Ready waitForData(int fd, int64_t untilUs);
    int discardWaiting(int fd);

    int quietMs = 0;
    bool unsettled = false;
    std::atomic<bool> lost{false};
};
