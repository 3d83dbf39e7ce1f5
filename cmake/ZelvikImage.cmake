# zelvik_firmware_image(<output> [FILE <path>] [PATTERN <length>])
# Adds the rule that writes <output>, the embedded image fragment included by
# the uploader, from a firmware file or from the test pattern. List <output>
# among a target's sources so that it is generated before the target compiles.
set(ZELVIK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embedImage.cmake CACHE INTERNAL "")

function(zelvik_firmware_image output)
  cmake_parse_arguments(IMG "" "FILE;PATTERN" "" ${ARGN})
  if(IMG_FILE)
    set(args -DINPUT=${IMG_FILE})
    set(depends ${IMG_FILE})
  else()
    set(args -DPATTERN_LENGTH=${IMG_PATTERN})
    set(depends "")
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} ${args} -DOUTPUT=${output} -P ${ZELVIK_EMBED_SCRIPT}
    DEPENDS ${depends} ${ZELVIK_EMBED_SCRIPT}
    COMMENT "Embedding firmware image ${output}"
    VERBATIM)
endfunction()
