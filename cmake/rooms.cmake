# lumio_room(name DEPS ...): a static library from src/<name>/**.cpp, or an
# interface library while the room has no sources yet.
function(lumio_room name)
  cmake_parse_arguments(R "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(lumio_${name} STATIC ${srcs})
    lumio_batch(lumio_${name})
    target_include_directories(lumio_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(lumio_${name} PRIVATE ${LUMIO_WARNINGS})
    target_link_libraries(lumio_${name} PUBLIC ${R_DEPS})
  else()
    add_library(lumio_${name} INTERFACE)
    target_include_directories(lumio_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(lumio_${name} INTERFACE ${R_DEPS})
  endif()
endfunction()

# lumio_tests(kind room): tests/<kind>/<room>/*.cpp become one GoogleTest
# executable <kind>_<room> linked against lumio_<room> (plus extra DEPS).
function(lumio_tests kind room)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${kind}/${room}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target ${kind}_${room})
  add_executable(${target} ${srcs})
  lumio_batch(${target})
  # Test sources run once per build and wait on the servers and on the rooms,
  # which stay optimised; unoptimised they compile in half the time.
  target_compile_options(${target} PRIVATE ${LUMIO_WARNINGS} -O0)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE lumio_${room} ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${kind}/${room}/"
    PROPERTIES LABELS "${kind};${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
