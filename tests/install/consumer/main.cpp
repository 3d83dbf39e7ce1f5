// A program of another project on the installed library: an adapter object
// over a link of the program's own, so that no adapter need be attached.
#include <zelvik/skelda.h>

#include <cstring>
#include <iostream>
#include <memory>

// Answers every adapter frame as an adapter with firmware 2.4.0 would.
class ReplyingLink : public zelvik::Bus {
public:
    bool transmit(char* frame, int, bool, int, int, bool) override {
        const char answer[] = {frame[0], 1, 'r', 0, 4, 2};
        std::memcpy(rxBuffer, answer, sizeof answer);
        bytesReceived = sizeof answer;
        return manageMsgErrors(true);
    }
    unsigned long getId() override { return 0; }
    std::string getDeviceName() override { return "replying link"; }
};

int main() {
    zelvik::Skelda adapter(zelvik::BAUD_1M, false, std::make_shared<ReplyingLink>());
    std::cout << "zelvik " << adapter.getVersion() << std::endl;
}
