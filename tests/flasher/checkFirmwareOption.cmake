# cmake -DSOURCE_DIR=<tree> -DSCRATCH=<dir> -DGENERATOR=<g> [-DTOOLCHAIN=<file> | -DCOMPILER=<c++>]
#       -P checkFirmwareOption.cmake
# Configures the tree with a missing, a directory and an empty firmware file
# and fails unless each configuration stops with its message.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/a-directory.bin")
file(WRITE "${SCRATCH}/empty.bin" "")

set(args -S "${SOURCE_DIR}" -B "${SCRATCH}/build" -G "${GENERATOR}" -DZELVIK_BUILD_TESTS=OFF)
if(TOOLCHAIN)
  list(APPEND args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
else()
  list(APPEND args "-DCMAKE_CXX_COMPILER=${COMPILER}")
endif()

foreach(case "missing.bin;no such file" "a-directory.bin;no such file" "empty.bin;the file is empty")
  list(GET case 0 name)
  list(GET case 1 reason)
  set(firmware "${SCRATCH}/${name}")
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} "-DZK55_FIRMWARE=${firmware}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(status EQUAL 0)
    message(FATAL_ERROR "${name}: the configuration went through")
  endif()
  string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
  string(FIND "${errors}" "ZK55_FIRMWARE: ${reason}: ${firmware}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: no \"${reason}\" message in: ${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
