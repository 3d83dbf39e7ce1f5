#pragma once

// The diagnostic dump of the sealed transports: a length line, the bytes as
// text, the bytes in hex and a ruler. Each byte is widened as plain char is,
// so a byte of 0x80 and above prints sign-extended where char is signed.
void printDebugDump(const char* buffer, int length);
