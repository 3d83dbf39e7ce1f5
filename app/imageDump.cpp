/*
 * Writes the embedded image raw to standard output; status 1 when writing or flushing fails.
 */
#include <cstdio>

#include "uploader.h"

int main() {
    const size_t written = fwrite(zk55_bin, 1, zk55_bin_len, stdout);
    return written == zk55_bin_len && fflush(stdout) == 0 ? 0 : 1;
}
