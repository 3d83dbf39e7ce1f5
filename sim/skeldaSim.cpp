// skelda-sim: a simulated Skelda adapter on a pseudo-terminal.
#include <csignal>
#include <iostream>
#include <stdexcept>

#include "sim/simOptions.h"
#include "sim/simServer.h"

namespace {

// Written only by the signal handler and read by Server::run() on each pass; sig_atomic_t makes
// that store from a handler well defined.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

void installSignals() {
    // sa_flags stays zero, so there is no SA_RESTART and a waiting ppoll returns EINTR. Ignoring
    // SIGPIPE makes writes to a closed peer fail instead of ending the process.
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

// Exits with 2 on bad options, 0 after help, 1 on a start-up error, and otherwise with run()'s
// status. The adapter outlives the server, which holds a reference to it.
int main(int argc, char** argv) {
    sim::Options options;
    try {
        options = sim::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::OptionError& e) {
        std::cerr << "skelda-sim: " << e.what() << "\nTry 'skelda-sim --help'." << std::endl;
        return 2;
    }
    if (options.help) {
        std::cout << sim::usage();
        return 0;
    }
    installSignals();
    try {
        sim::Adapter adapter(options.adapter);
        sim::configure(adapter, options);
        sim::Server server(options, adapter);
        return server.run(stopRequested);
    } catch (const std::exception& e) {
        std::cerr << "skelda-sim: " << e.what() << std::endl;
        return 1;
    }
}
