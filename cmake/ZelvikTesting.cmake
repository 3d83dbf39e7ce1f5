# zelvik_unit_test(<name> <sources...>): a GoogleTest binary linked with the
# library, run directly by CTest.
function(zelvik_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zelvik GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
endfunction()
