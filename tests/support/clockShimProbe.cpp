// Prints the clocks, in nanoseconds, on one line now and on another after the
// milliseconds given as its argument: std::chrono::system_clock,
// CLOCK_REALTIME, CLOCK_REALTIME_COARSE, gettimeofday, time and last
// std::chrono::steady_clock.
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

long long clockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void printClocks() {
    using namespace std::chrono;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const long long fromTime = time(nullptr) * 1000000000LL;
    std::printf("%lld %lld %lld %lld %lld %lld\n",
                static_cast<long long>(
                    duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()),
                clockNs(CLOCK_REALTIME), clockNs(CLOCK_REALTIME_COARSE),
                tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL, fromTime,
                static_cast<long long>(
                    duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()));
}

}  // namespace

int main(int argc, char** argv) {
    printClocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 0));
    printClocks();
    return 0;
}
