/*
 * Runs a single-threaded poll loop over the pseudo-terminal's master side and, when enabled,
 * standard input. Host bytes go through the frame splitter to handle(), which asks the adapter for
 * an answer and queues it with an absolute due time. writeDue() later writes the queued answers in
 * due-time order. A partial frame is passed on whole once the line has been quiet for quietGapMs.
 * Vanishing, by frame count or a "vanish" command, closes the pty and removes the link and the
 * udev record. Image files and the frame log are written only after the loop ends.
 */
#include "sim/simServer.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "bus.h"

namespace sim {

namespace {

// Returns the text after the last slash, or the whole path when it has none: "/tmp/x/ttyS" gives
// "ttyS".
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An unset or empty variable falls back to the default directory.
std::string fakeUdevDir() {
    const char* dir = std::getenv("ZELVIK_FAKE_UDEV");
    return dir && *dir ? dir : "/dev/.fake-udev";
}

// Reads errno, so it must run straight after the failing system call, before anything else can
// change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + zelvik::errorText(errno));
}

}  // namespace

// The splitter gets a callback rather than a count, so it sees drives registered after
// construction. If createLink() throws midway, removeLink() undoes whatever part was already made
// before the exception goes on.
Server::Server(const Options& opts, Adapter& a)
    : options(opts), adapter(a), splitter(opts.sealed, [&a] { return a.registeredIds().size(); }) {
    if (!options.link.empty()) {
        try {
            createLink();
        } catch (...) {
            removeLink();
            throw;
        }
    }
}

Server::~Server() { removeLink(); }

// An existing symbolic link is replaced, but any other kind of file at that path is refused rather
// than deleted.
void Server::createLink() {
    struct stat st {};
    if (lstat(options.link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            throw std::runtime_error(options.link + " exists and is not a symbolic link");
        }
        unlink(options.link.c_str());
    }
    if (symlink(pty.slavePath().c_str(), options.link.c_str()) != 0) {
        fail("cannot create " + options.link);
    }
    // Set before the udev record is written, so that removeLink() also removes the symlink when a
    // later step throws.
    linkCreated = true;
    const std::string dir = fakeUdevDir();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot create " + dir);
    }
    const std::string name = baseName(options.link);
    udevRecord = dir + "/" + name;
    // The record is named after the link's base name, so simulators with different link names keep
    // separate records in the shared directory.
    std::ofstream record(udevRecord, std::ios::trunc);
    record << "P: /devices/virtual/skelda-sim/" << name << "\n"
           << "N: " << name << "\n"
           << "E: DEVNAME=" << options.link << "\n"
           << "E: ID_VENDOR=ZELVIK\n"
           << "E: ID_MODEL=ZK_USB-TO-CAN\n"
           << "E: ID_SERIAL_SHORT=" << adapter.serial() << "\n";
    // flush() returns the stream, whose failure state also reports a file that could not be
    // opened.
    if (!record.flush()) {
        fail("cannot write " + udevRecord);
    }
}

// Each part is marked gone once it is removed, so a second call from the destructor after vanish()
// does nothing more.
void Server::removeLink() {
    if (linkCreated) {
        unlink(options.link.c_str());
        linkCreated = false;
    }
    if (!udevRecord.empty()) {
        unlink(udevRecord.c_str());
        udevRecord.clear();
    }
}

void Server::announce() {
    // std::endl flushes each line, so both lines reach a reader on a pipe at once.
    std::cout << pty.slavePath() << std::endl;
    std::cout << "skelda-sim ready" << std::endl;
}

// To the microsecond, so that an answer leaves when its time has come.
timespec Server::untilNextWake() const {
    // The wake time is the earliest of these: 200 ms from now, the end of the quiet gap after the
    // last byte while a partial frame waits, every queued answer's due time, and 5 ms from now
    // while a vanish is pending.
    const auto now = Clock::now();
    auto wake = now + std::chrono::milliseconds(200);
    if (splitter.hasPartial()) {
        wake = std::min(wake, lastByte + std::chrono::milliseconds(options.quietGapMs));
    }
    for (const Scheduled& s : scheduled) {
        wake = std::min(wake, s.at);
    }
    // vanishOnceRead() watches the host's input queue, which raises no poll event, so the loop
    // wakes every 5 ms while it does.
    if (vanishBy) {
        wake = std::min(wake, now + std::chrono::milliseconds(5));
    }
    // A due time already passed gives a zero timeout, so ppoll returns at once; 1.5 ms left gives
    // {0, 1500000}.
    const auto left = std::max(wake - now, Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    return {static_cast<time_t>(ns.count() / 1000000000),
            static_cast<long>(ns.count() % 1000000000)};
}

int Server::run(volatile std::sig_atomic_t& stop) {
    // The default timer slack would let every timed answer leave up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    // The stale bytes are written before the slave path is announced, so they already wait in the
    // host's input queue when it opens the terminal.
    writeAll(options.stale);
    announce();
    bool controlOpen = options.stdinControl;
    while (!stop) {
        // A descriptor of -1 makes ppoll skip the standard-input entry when control is off.
        pollfd fds[2] = {{pty.master(), POLLIN, 0}, {controlOpen ? 0 : -1, POLLIN, 0}};
        const timespec timeout = untilNextWake();
        const int ready = ppoll(fds, 2, &timeout, nullptr);
        // EINTR, as from the stop signal, just goes round again so that the loop tests stop.
        if (ready < 0 && errno != EINTR) {
            std::cerr << "skelda-sim: poll failed: " << zelvik::errorText(errno) << std::endl;
            break;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            readHost();
        }
        // Tested on every pass, not only on a timeout, so a frame that further input never
        // completed is still handled once the gap has passed.
        if (splitter.hasPartial() &&
            Clock::now() - lastByte >= std::chrono::milliseconds(options.quietGapMs)) {
            handle(splitter.takePartial());
        }
        writeDue();
        vanishOnceRead();
        // Any event on standard input, hang-up included, goes to readControl(); end of input or
        // "quit" ends the loop.
        if (ready > 0 && fds[1].revents && !readControl()) {
            break;
        }
    }
    // The outputs are written even when the loop ended on a poll error.
    return writeOutputs() ? 0 : 1;
}

void Server::readHost() {
    uint8_t buf[4096];
    for (;;) {
        // Reads until read() returns zero or an error, so one wake-up takes everything waiting.
        const ssize_t n = read(pty.master(), buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        lastByte = Clock::now();
        for (const auto& frame : splitter.feed(buf, static_cast<size_t>(n))) {
            handle(frame);
            // Once the pty is closed, the remaining frames of the buffer are dropped.
            if (!pty.isOpen()) {
                return;
            }
        }
    }
}

bool Server::readControl() {
    std::string line;
    // End of input counts as "quit"; lines other than "quit" and "vanish" are ignored.
    if (!std::getline(std::cin, line) || line == "quit") {
        return false;
    }
    if (line == "vanish") {
        vanish();
    }
    return true;
}

void Server::handle(const std::vector<uint8_t>& frame) {
    // Once a vanish is scheduled, further frames go unanswered and uncounted.
    if (!pty.isOpen() || vanishBy) {
        return;
    }
    ++framesHandled;
    const auto link = options.sealed ? Adapter::Link::Sealed : Adapter::Link::Raw;
    if (auto answer = adapter.exchange(frame, link)) {
        // copyAfterUs queues the same bytes a second time: delayUs 300 and copyAfterUs 50 give
        // writes at +300 us and +350 us.
        const auto at = Clock::now() + std::chrono::microseconds(answer->delayUs);
        scheduled.push_back({at, answer->bytes});
        if (answer->copyAfterUs) {
            scheduled.push_back(
                {at + std::chrono::microseconds(*answer->copyAfterUs), answer->bytes});
        }
    }
    // An answer with zero delay is written at once, without waiting for the next loop pass.
    writeDue();
    // Equality arms the vanish exactly once, when the count reaches vanishAfter; 0 never matches,
    // since the count is at least 1 here.
    if (options.vanishAfter != 0 && framesHandled == options.vanishAfter) {
        vanishBy = Clock::now() + std::chrono::milliseconds(500);
        answerSeenUnread = false;
    }
}

// The last answer reaches the host before the device goes. The pty hands
// written bytes on asynchronously, so "read" means seen waiting, then gone.
void Server::vanishOnceRead() {
    // Waits until every queued answer has been written.
    if (!vanishBy || !scheduled.empty()) {
        return;
    }
    const bool unread = pty.unreadByHost() > 0;
    answerSeenUnread = answerSeenUnread || unread;
    // Vanishes once an answer seen waiting has been taken by the host, or at the 500 ms deadline,
    // which covers an answer read before it was ever seen.
    if ((answerSeenUnread && !unread) || Clock::now() >= *vanishBy) {
        vanish();
    }
}

void Server::writeDue() {
    const auto now = Clock::now();
    // Answers leave in the order of their arrival times.
    std::stable_sort(scheduled.begin(), scheduled.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
    // Only the due prefix of the sorted queue is written and erased; later entries stay queued.
    size_t due = 0;
    while (due < scheduled.size() && scheduled[due].at <= now) {
        writeAll(scheduled[due].bytes);
        ++due;
    }
    scheduled.erase(scheduled.begin(), scheduled.begin() + static_cast<long>(due));
}

void Server::writeAll(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (pty.isOpen() && done < bytes.size()) {
        const ssize_t n = write(pty.master(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // Any other write error drops the rest of the bytes without a message.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
        pollfd out = {pty.master(), POLLOUT, 0};
        // Waits up to 100 ms for room; a poll error goes back to trying the write.
        if (poll(&out, 1, 100) == 0) {
            return;  // nobody reads: the answer is lost, as on a stalled line
        }
    }
}

void Server::vanish() {
    // Clearing the deadline ends the pending vanish, and the queued answers are dropped unsent.
    vanishBy.reset();
    scheduled.clear();
    pty.close();
    removeLink();
}

bool Server::writeOutputs() const {
    bool ok = true;
    // Drive options and adapter drives are matched by position.
    for (size_t i = 0; i < options.drives.size(); ++i) {
        const std::string& path = options.drives[i].imageOut;
        if (!path.empty() && !adapter.drive(i).writeImage(path)) {
            std::cerr << "skelda-sim: cannot write " << path << std::endl;
            // Goes on after a failure, so every output is attempted, and any failure makes run()
            // return 1.
            ok = false;
        }
    }
    if (!options.log.empty() && !adapter.log().writeFile(options.log)) {
        std::cerr << "skelda-sim: cannot write " << options.log << std::endl;
        ok = false;
    }
    return ok;
}

}  // namespace sim
