#pragma once

// A stand-in serial node for the UART transport, reached through the
// linker's --wrap of open, close, read, write, poll, ppoll, tcgetattr and tcsetattr
// in the binary that links it. Opening the installed path gives a descriptor
// of /dev/null that takes writes and whose reads return the fed bytes, as
// many as asked for and then nothing, as a raw port with nothing waiting
// does. Polling it tells whether fed bytes are left, at once: a wait for
// more bytes than were fed ends as a time-out would, without the wait.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fakeuart {

void install(const std::string& path);
// The bytes wait from now on, or, as an answer, only once a frame has been
// written (the transport drops what waits before a request).
void feed(const uint8_t* bytes, size_t size, bool asAnswer);

}  // namespace fakeuart
