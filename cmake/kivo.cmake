# Shared compile settings and the two declarations every directory uses:
#   kivo_library(<name> SOURCES ... [DEPS ...])   a static library kivo_<name>, alias kivo::<name>
#   kivo_test(<name> SOURCES ... [DEPS ...])      one GoogleTest binary <name>_test, discovered by ctest

# Start-up: libraries nothing uses are not recorded as needed, and relative relocations are packed
# (DT_RELR, applied in bulk by glibc >= 2.36). PIE and RELRO stay as the toolchain sets them.
add_link_options(LINKER:--as-needed LINKER:-O1 LINKER:-z,pack-relative-relocs)

add_library(kivo_warnings INTERFACE)
target_compile_options(kivo_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

add_library(kivo_sanitize INTERFACE)
if(KIVO_SANITIZE)
  target_compile_options(kivo_sanitize INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(kivo_sanitize INTERFACE -fsanitize=address,undefined)
endif()

function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kivo_${name} STATIC ${ARG_SOURCES})
  add_library(kivo::${name} ALIAS kivo_${name})
  target_include_directories(kivo_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(kivo_${name} PUBLIC ${ARG_DEPS} kivo_sanitize PRIVATE kivo_warnings)
endfunction()

function(kivo_test name)
  if(NOT KIVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main kivo_sanitize kivo_warnings)
  # Tests run from the source tree so fixtures can be found by relative path.
  gtest_discover_tests(${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
