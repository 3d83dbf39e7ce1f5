#pragma once

#include <string>

namespace sim {

// A pseudo-terminal whose slave side stands in for the adapter's serial
// device. The simulator keeps a descriptor of the slave open itself, so the
// master never sees a hang-up while no host has the device open. Both sides
// are raw. close() makes the device vanish for the host.
class Pty {
public:
    Pty();  // throws std::runtime_error
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return masterFd; }
    const std::string& slavePath() const { return path; }
    bool isOpen() const { return masterFd >= 0; }
    // Bytes written to the host that it has not read yet.
    int unreadByHost() const;
    void close();

private:
    int masterFd = -1;
    int slaveFd = -1;
    std::string path;
};

}  // namespace sim
