# The release build (LUMIO_DIST, used by `make dist` in build-dist/): an
# executable that needs nothing from the target system but glibc once the
# shared libraries beside it (lib/, gathered by scripts/dist.sh) come along.
#
# - libstdc++ and libgcc are linked statically. fmt and toml++ are compiled
#   from their headers: Debian ships them only as C++ shared libraries, which
#   would pull libstdc++.so.6 in beside the static copy (two C++ runtimes in
#   one process).
# - SQLite and libxcrypt are linked from their static archives: nothing else
#   in the process uses them.
# - Every other library stays shared and is found through the run path
#   $ORIGIN/lib. It is written as DT_RPATH (not DT_RUNPATH) because only
#   DT_RPATH also serves the libraries' own dependencies (libpq's Kerberos,
#   LDAP and GnuTLS), which carry no run path of their own.
#
# Each selection below sets LUMIO_<NAME>_LINK to what the rooms link.

# lumio_static_archive(var file package): the full path of the static archive
# `file` in var, or a configuration error naming the Debian package that
# ships it.
function(lumio_static_archive var file package)
  find_library(${var} NAMES ${file} NO_CACHE)
  if(NOT ${var})
    message(FATAL_ERROR "release build: static archive ${file} not found; install the Debian package ${package} (apt-get install ${package})")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

if(NOT LUMIO_DIST)
  set(LUMIO_FMT_LINK fmt::fmt)
  set(LUMIO_TOML_LINK tomlplusplus::tomlplusplus)
  set(LUMIO_SQLITE_LINK SQLite::SQLite3)
  set(LUMIO_XCRYPT_LINK PkgConfig::XCRYPT)
  return()
endif()

if(LUMIO_SANITIZE OR LUMIO_FUZZ)
  message(FATAL_ERROR "LUMIO_DIST cannot be combined with LUMIO_SANITIZE or LUMIO_FUZZ")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "LUMIO_DIST needs g++ (the static C++ runtime comes from libstdc++)")
endif()

string(REGEX MATCH "^[0-9]+" LUMIO_GCC_MAJOR ${CMAKE_CXX_COMPILER_VERSION})
foreach(pair "libstdc++.a;libstdc++-${LUMIO_GCC_MAJOR}-dev" "libgcc.a;libgcc-${LUMIO_GCC_MAJOR}-dev"
             "libgcc_eh.a;libgcc-${LUMIO_GCC_MAJOR}-dev")
  list(GET pair 0 file)
  list(GET pair 1 package)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  # g++ echoes the bare name when it has no such file.
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "release build: static archive ${file} not found; install the Debian package ${package} (apt-get install ${package})")
  endif()
endforeach()
lumio_static_archive(LUMIO_SQLITE_A libsqlite3.a libsqlite3-dev)
lumio_static_archive(LUMIO_XCRYPT_A libcrypt.a libcrypt-dev)

set(LUMIO_FMT_LINK fmt::fmt-header-only)
add_library(lumio_toml_headers INTERFACE)
get_target_property(toml_include tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(lumio_toml_headers SYSTEM INTERFACE ${toml_include})
target_compile_definitions(lumio_toml_headers INTERFACE TOML_HEADER_ONLY=1)
set(LUMIO_TOML_LINK lumio_toml_headers)
add_library(lumio_sqlite_static INTERFACE)
get_target_property(sqlite_include SQLite::SQLite3 INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(lumio_sqlite_static INTERFACE ${sqlite_include})
target_link_libraries(lumio_sqlite_static INTERFACE ${LUMIO_SQLITE_A} ${CMAKE_DL_LIBS} m Threads::Threads)
set(LUMIO_SQLITE_LINK lumio_sqlite_static)
add_library(lumio_xcrypt_static INTERFACE)
target_include_directories(lumio_xcrypt_static INTERFACE ${XCRYPT_INCLUDE_DIRS})
target_link_libraries(lumio_xcrypt_static INTERFACE ${LUMIO_XCRYPT_A})
set(LUMIO_XCRYPT_LINK lumio_xcrypt_static)

# arc4random and arc4random_buf for the static libxcrypt and libstdc++, so
# that the archive needs glibc 2.35 rather than 2.36 (src/compat/). An object
# library: its definitions are in the executable whatever the order in which
# the linker meets the archives (libstdc++.a comes last).
add_library(lumio_glibc_compat OBJECT ${CMAKE_SOURCE_DIR}/src/compat/glibc_random.c)
target_compile_options(lumio_glibc_compat PRIVATE -Wall -Wextra $<$<BOOL:${LUMIO_WERROR}>:-Werror>)
set(LUMIO_DIST_EXTRA_LINK lumio_glibc_compat)

add_link_options(-static-libstdc++ -static-libgcc -Wl,--disable-new-dtags)
# Literal $ORIGIN for the loader (CMake writes the run path as given).
set(CMAKE_BUILD_RPATH "$ORIGIN/lib")
set(CMAKE_SKIP_INSTALL_RPATH ON)
