# ZELVIK_FUZZ: libFuzzer targets (tests/fuzz) under ASan+UBSan. The whole tree
# gets the coverage instrumentation, so the library's branches guide the
# fuzzer; only the fuzz binaries link libFuzzer's runtime.
if(ZELVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELVIK_FUZZ needs clang for libFuzzer (found ${CMAKE_CXX_COMPILER_ID}); "
                        "configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT ZELVIK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZELVIK_FUZZ brings its own sanitizers (ASan+UBSan); leave ZELVIK_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
