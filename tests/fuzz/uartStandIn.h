#pragma once

// A stand-in serial node for the UART transport, reached through the
// linker's --wrap of open, close, read, tcgetattr and tcsetattr in the
// binary that links it. Opening the installed path gives a descriptor of
// /dev/null that takes writes and whose reads return the fed bytes, as many
// as asked for and then nothing, as a raw port with nothing waiting does.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fakeuart {

void install(const std::string& path);
void feed(const uint8_t* bytes, size_t size);

}  // namespace fakeuart
