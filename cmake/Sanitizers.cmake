# One switch for the whole tree, so the library, the simulator and the tests
# are instrumented alike.
if(ZELVIK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELVIK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZELVIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELVIK_SANITIZE must be empty, 'address' or 'thread'")
endif()
