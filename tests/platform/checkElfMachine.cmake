# cmake -DBINARY=<file> -DEXPECTED_MACHINE=<e_machine> -P checkElfMachine.cmake
# Fails unless BINARY is a 64-bit little-endian ELF file for EXPECTED_MACHINE.
file(READ "${BINARY}" header LIMIT 20 HEX)
string(LENGTH "${header}" digits)
if(digits LESS 40)
  message(FATAL_ERROR "${BINARY}: too short for an ELF header")
endif()

string(SUBSTRING "${header}" 0 8 magic)
string(SUBSTRING "${header}" 8 2 class)
string(SUBSTRING "${header}" 10 2 order)
if(NOT magic STREQUAL "7f454c46")
  message(FATAL_ERROR "${BINARY}: not an ELF file (magic ${magic})")
endif()
if(NOT class STREQUAL "02" OR NOT order STREQUAL "01")
  message(FATAL_ERROR "${BINARY}: not 64-bit little-endian (class ${class}, data ${order})")
endif()

# e_machine: 16 bits little-endian at offset 18.
string(SUBSTRING "${header}" 36 2 low)
string(SUBSTRING "${header}" 38 2 high)
math(EXPR machine "0x${high}${low}")
if(NOT machine EQUAL EXPECTED_MACHINE)
  message(FATAL_ERROR "${BINARY}: e_machine ${machine}, expected ${EXPECTED_MACHINE}")
endif()
message(STATUS "${BINARY}: e_machine ${machine}")
