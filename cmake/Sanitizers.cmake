# One switch for the whole tree, so the library, the simulator and the tests
# are instrumented alike. ZELVIK_SANITIZER_FLAGS keeps the flags for builds
# that the tests make against this one.
if(ZELVIK_SANITIZE STREQUAL "address")
  set(ZELVIK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(ZELVIK_SANITIZE STREQUAL "thread")
  set(ZELVIK_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(ZELVIK_SANITIZE STREQUAL "")
  set(ZELVIK_SANITIZER_FLAGS "")
else()
  message(FATAL_ERROR "ZELVIK_SANITIZE must be empty, 'address' or 'thread'")
endif()
add_compile_options(${ZELVIK_SANITIZER_FLAGS})
add_link_options(${ZELVIK_SANITIZER_FLAGS})
