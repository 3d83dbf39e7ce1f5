# zelvik_unit_test(<name> <sources...>): a GoogleTest binary linked with the
# library and the tests' support (tests/support), run directly by CTest.
function(zelvik_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zelvik::zelvik zelvik_test_support zelvik_warnings
                        GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# The launcher that gives a command a private /dev with stand-in udevadm and
# setserial; also passed to C++ as the define ZELVIK_DEVNS (through
# zelvik_test_support) for tests that launch other commands.
set(ZELVIK_DEVNS ${PROJECT_SOURCE_DIR}/tests/support/devns)

# How a test starts another program of this build: directly on a native
# build, behind the emulator on a cross build. Blank-separated words; C++
# tests use zelvik_test::programCommand, scripts get it in their environment
# from zelvik_script_environment.
string(JOIN " " ZELVIK_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})

# zelvik_script_environment(<test>...): the tests' environment carries
# ZELVIK_EMULATOR, to be written before each program of this build they run.
function(zelvik_script_environment)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT "ZELVIK_EMULATOR=${ZELVIK_EMULATOR}")
endfunction()

# zelvik_device_test(<name> <sources...> [SHARDS <n>]): like zelvik_unit_test,
# run inside the launcher; shown as skipped where no namespace can be made.
# With SHARDS, CTest runs the binary as n tests <name>_<k>of<n>, each with
# its share of the cases (GoogleTest's sharding) in a /dev of its own, so
# that cases which mostly wait run side by side.
function(zelvik_device_test name)
  cmake_parse_arguments(DEVICE "" "SHARDS" "" ${ARGN})
  add_executable(${name} ${DEVICE_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE zelvik::zelvik zelvik_test_support zelvik_warnings
                        GTest::gtest GTest::gtest_main GTest::gmock)
  # CTest puts the emulator of a cross build only in front of a target
  # command, so it is named here, inside the launcher.
  set(command ${ZELVIK_DEVNS} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  if(NOT DEVICE_SHARDS)
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    return()
  endif()
  math(EXPR last "${DEVICE_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR k "${index} + 1")
    set(test ${name}_${k}of${DEVICE_SHARDS})
    add_test(NAME ${test} COMMAND ${command})
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${DEVICE_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
