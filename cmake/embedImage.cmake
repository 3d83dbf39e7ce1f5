# Run with cmake -P. Writes OUTPUT, a C++ fragment defining zk55_bin and
# zk55_bin_len, from the bytes of INPUT, or, when INPUT is empty, from a
# deterministic test pattern of PATTERN_LENGTH bytes.
#
# The pattern repeats a 251-byte pseudo-random block: 251 is prime, so every
# 2048-byte page of the first 251 starts at another place in the block and no
# two pages are alike.
cmake_minimum_required(VERSION 3.16)

if(INPUT)
  file(READ "${INPUT}" hex HEX)
  # The file may have been emptied since the build was configured.
  if(hex STREQUAL "")
    message(FATAL_ERROR "Firmware image ${INPUT} is empty")
  endif()
else()
  set(block "")
  set(state 20261215)
  foreach(i RANGE 1 251)
    math(EXPR state "(${state} * 1103515245 + 12345) % 2147483648")
    math(EXPR byte "(${state} >> 16) & 255" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${byte}" 2 -1 byte)
    string(LENGTH "${byte}" digits)
    if(digits EQUAL 1)
      set(byte "0${byte}")
    endif()
    string(APPEND block "${byte}")
  endforeach()
  math(EXPR wanted "${PATTERN_LENGTH} * 2")
  set(hex "${block}")
  string(LENGTH "${hex}" have)
  while(have LESS wanted)
    string(APPEND hex "${hex}")
    string(LENGTH "${hex}" have)
  endwhile()
  string(SUBSTRING "${hex}" 0 ${wanted} hex)
endif()

string(LENGTH "${hex}" digits)
math(EXPR length "${digits} / 2")
string(TOLOWER "${hex}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(sixteen "")
foreach(i RANGE 1 16)
  string(APPEND sixteen "0x..,")
endforeach()
string(REGEX REPLACE "(${sixteen})" "\\1\n" bytes "${bytes}")
if(length EQUAL 0)
  # A C++ array cannot be empty; the length still says 0.
  set(bytes "0x00,")
endif()

if(INPUT)
  set(origin "${INPUT}")
else()
  set(origin "the ${PATTERN_LENGTH}-byte test pattern")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${origin} at build time; do not edit.\n"
  "const unsigned char zk55_bin[] = {\n${bytes}\n};\n"
  "const unsigned int zk55_bin_len = ${length};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
