# The build stamp and version-control facts, fixed at every build of the
# executable: a tiny generated source rewritten by a target that always runs.
set(LUMIO_BUILDINFO_CPP ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp)
add_custom_target(lumio_buildinfo_gen
  COMMAND ${CMAKE_COMMAND} -DOUT=${LUMIO_BUILDINFO_CPP} -DSRC=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/buildinfo_gen.cmake
  BYPRODUCTS ${LUMIO_BUILDINFO_CPP}
  COMMENT "Stamping the build")
add_library(lumio_buildinfo STATIC ${LUMIO_BUILDINFO_CPP})
add_dependencies(lumio_buildinfo lumio_buildinfo_gen)
target_include_directories(lumio_buildinfo PUBLIC ${CMAKE_SOURCE_DIR}/src)
