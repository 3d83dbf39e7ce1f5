// Wall-clock shim for tests, loaded with LD_PRELOAD. A given time after the
// process starts, the wall clock steps once by a given number of seconds, as
// when NTP or an operator sets the clock: clock_gettime with CLOCK_REALTIME
// or CLOCK_REALTIME_COARSE, gettimeofday and time (and so
// std::chrono::system_clock) read the stepped time from then on. The
// monotonic clocks are never touched.
//
//   ZELVIK_CLOCK_STEP_S=-15         the step in whole seconds, may be negative;
//                                   unset: no step
//   ZELVIK_CLOCK_STEP_AFTER_MS=300  when it comes, counted from the start of
//                                   the process (default 0: at once)
//
// A malformed value ends the process at start with a message and status 2.
// Child processes inherit LD_PRELOAD and step on their own timetable.
//
// AddressSanitizer refuses to start a program when a library that is not its
// runtime comes first in the list; a test that preloads this shim into an
// ASan build sets ASAN_OPTIONS=verify_asan_link_order=0 as well.
// ThreadSanitizer needs nothing. The shim itself is built without sanitizers.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

constexpr long long nsPerSecond = 1000000000;

std::atomic<ClockGettime> realClockGettime{nullptr};
long long stepNs = 0;
long long stepAtNs = 0;  // on the monotonic clock

ClockGettime realClock() {
    ClockGettime f = realClockGettime.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
        realClockGettime.store(f, std::memory_order_release);
    }
    return f;
}

long long nowNs(clockid_t clock) {
    timespec ts{};
    realClock()(clock, &ts);
    return ts.tv_sec * nsPerSecond + ts.tv_nsec;
}

long long wallOffsetNs() { return stepNs != 0 && nowNs(CLOCK_MONOTONIC) >= stepAtNs ? stepNs : 0; }

[[noreturn]] void refuse(const char* name, const char* value) {
    const char* parts[] = {"zelvik clock shim: ", name, "='", value, "' is not a whole number\n"};
    for (const char* part : parts) {
        if (write(2, part, std::strlen(part)) < 0) {
            break;
        }
    }
    _exit(2);
}

// An optional sign and one to nine digits.
long long envNumber(const char* name, bool signAllowed) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return 0;
    }
    const char* p = text;
    const bool negative = signAllowed && *p == '-';
    if (signAllowed && (*p == '-' || *p == '+')) {
        ++p;
    }
    long long value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) {
        value = value * 10 + (*p - '0');
    }
    if (digits == 0 || digits > 9 || *p != '\0') {
        refuse(name, text);
    }
    return negative ? -value : value;
}

__attribute__((constructor)) void readSettings() {
    stepNs = envNumber("ZELVIK_CLOCK_STEP_S", true) * nsPerSecond;
    stepAtNs = nowNs(CLOCK_MONOTONIC) + envNumber("ZELVIK_CLOCK_STEP_AFTER_MS", false) * 1000000;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* ts) noexcept {
    const int result = realClock()(clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        const long long ns = ts->tv_sec * nsPerSecond + ts->tv_nsec + wallOffsetNs();
        ts->tv_sec = static_cast<time_t>(ns / nsPerSecond);
        ts->tv_nsec = static_cast<long>(ns % nsPerSecond);
    }
    return result;
}

int gettimeofday(timeval* tv, void* tz) noexcept {
    timespec ts{};
    const int result = clock_gettime(CLOCK_REALTIME, &ts);
    if (result == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    if (tz != nullptr) {
        std::memset(tz, 0, sizeof(struct timezone));
    }
    return result;
}

time_t time(time_t* out) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr) {
        *out = ts.tv_sec;
    }
    return ts.tv_sec;
}

}  // extern "C"
