// link-bench-bare DEVICE ID: flashes the drive with the embedded image
// through a BareLink, frame for frame as ZELVIK_CAN_Flasher does it. Status 0
// when every answer came and said what it must.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bareLink.h"
#include "exchangeScript.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: link-bench-bare DEVICE DRIVE_ID\n");
        return 2;
    }
    try {
        BareLink link(argv[1]);
        const std::vector<Exchange> script =
            flashExchanges(static_cast<uint16_t>(std::atoi(argv[2])));
        uint8_t answer[genericAnswerLength];
        for (size_t i = 0; i < script.size(); ++i) {
            const Exchange& step = script[i];
            if (!link.exchange(step, answer)) {
                std::fprintf(
                    stderr,
                    "link-bench-bare: exchange %zu of %zu (frame %d) not answered as it must\n",
                    i + 1, script.size(), step.frame[0]);
                return 1;
            }
            if (step.pauseUs != 0) {
                usleep(step.pauseUs);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link-bench-bare: %s\n", e.what());
        return 1;
    }
    return 0;
}
