# The official BLAKE3 C implementation with its SIMD dispatch.
# A system libblake3 is used when there is one; otherwise the C sources that
# Debian's librust-blake3-dev ships are compiled here (never copied in).
find_package(PkgConfig QUIET)
pkg_check_modules(SYSTEM_BLAKE3 QUIET IMPORTED_TARGET libblake3)

if(SYSTEM_BLAKE3_FOUND)
  add_library(blake3 INTERFACE)
  target_link_libraries(blake3 INTERFACE PkgConfig::SYSTEM_BLAKE3)
  message(STATUS "BLAKE3: system libblake3 ${SYSTEM_BLAKE3_VERSION}")
  return()
endif()

file(GLOB _blake3_candidates LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_candidates)
list(REVERSE _blake3_candidates)
set(BLAKE3_C_DIR "" CACHE PATH "Folder holding the BLAKE3 C sources")
if(NOT BLAKE3_C_DIR)
  foreach(dir IN LISTS _blake3_candidates)
    if(EXISTS ${dir}/blake3.c)
      set(BLAKE3_C_DIR ${dir} CACHE PATH "Folder holding the BLAKE3 C sources" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT BLAKE3_C_DIR OR NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/bootstrap does)")
endif()
message(STATUS "BLAKE3: building the C sources in ${BLAKE3_C_DIR}")

set(_b3 ${BLAKE3_C_DIR})
add_library(blake3 STATIC ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
target_include_directories(blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
# The library is trusted third-party code: always optimised, never instrumented.
target_compile_options(blake3 PRIVATE -O3 -w -fno-sanitize=all)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND UNIX)
  target_sources(blake3 PRIVATE
    ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
    ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  target_sources(blake3 PRIVATE ${_b3}/blake3_neon.c)
  target_compile_definitions(blake3 PRIVATE BLAKE3_USE_NEON=1)
else()
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
