# cmake -DBUILD_DIR=<built tree> -DSCRATCH=<dir> -DCONSUMER=<consumer sources> -DVERSION=<x.y.z>
#       -DGENERATOR=<g> -DCOMPILER=<c++> [-DTOOLCHAIN=<file>] [-DFLAGS=<flags>] [-DEMULATOR=<words>]
#       -DLIBDIR=<lib> -P checkInstall.cmake
# Installs the built tree into SCRATCH/prefix, then builds and runs the
# consumer project against the installed package only.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${SCRATCH}/prefix")
file(REMOVE_RECURSE "${SCRATCH}")
run("Installing" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(file bin/ZELVIK_CAN_Flasher bin/skelda-sim ${LIBDIR}/libzelvik.a include/zelvik/skelda.h
             ${LIBDIR}/cmake/zelvik/zelvikConfig.cmake ${LIBDIR}/cmake/zelvik/zelvikConfigVersion.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "Not installed: ${file}")
  endif()
endforeach()
file(GLOB topLevel RELATIVE "${prefix}/include" "${prefix}/include/*")
if(NOT topLevel STREQUAL "zelvik")
  message(FATAL_ERROR "Installed beside include/zelvik: ${topLevel}")
endif()

# Each installed header compiles on its own, so none leans on one left out.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
file(GLOB headers RELATIVE "${prefix}/include" "${prefix}/include/zelvik/*.h")
foreach(header ${headers})
  set(unit "${SCRATCH}/headers/${header}.cpp")
  file(WRITE "${unit}" "#include <${header}>\n")
  run("Compiling ${header} alone"
    ${COMPILER} -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I "${prefix}/include" "${unit}")
endforeach()

set(configure -S "${CONSUMER}" -B "${SCRATCH}/consumer" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
if(TOOLCHAIN)
  # The toolchain confines package searches to the target's root.
  list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-Dzelvik_DIR=${prefix}/${LIBDIR}/cmake/zelvik")
else()
  list(APPEND configure "-DCMAKE_CXX_COMPILER=${COMPILER}")
endif()
run("Configuring the consumer" ${CMAKE_COMMAND} ${configure})
run("Building the consumer" ${CMAKE_COMMAND} --build "${SCRATCH}/consumer")

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
run("Running the consumer" ${emulator} "${SCRATCH}/consumer/consumer")
if(NOT output STREQUAL "zelvik ${VERSION}\n")
  message(FATAL_ERROR "The consumer printed '${output}', not 'zelvik ${VERSION}'")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
