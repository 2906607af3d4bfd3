# Third-party libraries, all from Debian packages.
find_package(ZLIB REQUIRED)
# Whole-buffer inflate and CRC-32 for reading packages; Debian 12 ships only
# its pkg-config file.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# Streaming inflate for big worksheets, read through a window.
pkg_check_modules(LIBISAL REQUIRED IMPORTED_TARGET libisal)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(absl REQUIRED)
find_package(Threads REQUIRED)

# cmx_batch(target): with CMX_UNITY, the target's sources are compiled in
# batches, so that the headers they share are parsed once per batch.
# Files whose file-local names meet another file's are kept out with
# cmx_compile_alone(); scripts/unity_clashes.py lists them.
# The release tree takes twelve sources a batch. The sanitizer tree takes
# CMX_SANITIZER_BATCH: there most of a batch's time goes to optimising and
# instrumenting the standard library's and abseil's inline functions, which
# every batch that calls them compiles again, so fewer, larger batches
# compile the same sources in less time.
set(CMX_SANITIZER_BATCH 32 CACHE STRING "Sources per unity batch in the sanitizer tree")
function(cmx_batch target)
  if(CMX_UNITY)
    set(size 12)
    if(CMX_FUZZ)
      set(size ${CMX_SANITIZER_BATCH})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# In the sanitizer tree, the standard library's and abseil's headers the
# sources include most are precompiled once per kind of target (libraries,
# test binaries, fuzz targets: each kind is compiled with options of its own)
# rather than parsed again in every batch. The release tree parses them per
# batch: g++ reports warnings from inside a precompiled standard header that it
# does not report from the same header included.
set(CMX_PCH_STANDARD <algorithm> <array> <cmath> <cstddef> <cstdint> <cstring> <functional>
  <limits> <map> <memory> <mutex> <new> <optional> <set> <span> <string> <string_view>
  <tuple> <unordered_map> <utility> <variant> <vector>
  <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h>
  <absl/container/inlined_vector.h>)

# cmx_shared_pch(target kind headers...): with CMX_FUZZ, the target reuses the
# precompiled header of the first target of its kind, made of the headers given.
function(cmx_shared_pch target kind)
  if(NOT CMX_FUZZ)
    return()
  endif()
  get_property(shared_pch GLOBAL PROPERTY CMX_PCH_${kind})
  if(shared_pch)
    target_precompile_headers(${target} REUSE_FROM ${shared_pch})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY CMX_PCH_${kind} ${target})
  endif()
endfunction()

# cmx_add_library(name SOURCES ... DEPS ...): one static library per folder.
function(cmx_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  cmx_batch(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(CMX_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    # Built only where a sanitized test or a fuzz target links it.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  cmx_shared_pch(${name} LIBRARY ${CMX_PCH_STANDARD})
endfunction()

# cmx_compile_alone(files...): sources of the calling folder's targets kept
# out of the unity batches, because a file-local name of theirs is also
# defined by another file of the same target (a batch would see both).
# scripts/unity_clashes.py lists the files a change makes clash.
function(cmx_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The C++ tests of the libraries that parse outside input or manage memory by
# hand (the thread heaps of base) run under AddressSanitizer and
# UndefinedBehaviorSanitizer: the sanitizer tree builds only these. The others
# run in the release tree, optimised, where they compile and run in a fraction
# of the time; the fuzz targets still drive their libraries under the
# sanitizers.
set(CMX_SANITIZED_TESTS base reader xml opc crdt collab json CACHE STRING
  "Folders of tests/cpp whose GoogleTest binaries the sanitizer tree builds and runs")

# cmx_add_test(folder DEPS ... [DEFINES ...] [SHARDS n] [DRIVER]): one GoogleTest
# binary per library, made of every *_test.cpp in tests/cpp/<folder>/, with
# the given compile definitions besides CMX_SOURCE_DIR. A binary that runs
# long is registered as n tests, each running every n-th of its cases
# (GoogleTest's sharding), so that CTest spreads it over the cores it is
# given instead of waiting for it on one.
function(cmx_add_test folder)
  cmake_parse_arguments(ARG "DRIVER" "SHARDS" "DEPS;DEFINES" ${ARGN})
  # DRIVER: pytest runs this binary too, so it is built with the drivers; a
  # tree that builds it only for pytest leaves it out of CTest.
  set(run_here ON)
  if(CMX_FUZZ)
    if(NOT folder IN_LIST CMX_SANITIZED_TESTS)
      return()
    endif()
  elseif(CMX_TEST_BINARIES STREQUAL "UNSANITIZED")
    if(folder IN_LIST CMX_SANITIZED_TESTS)
      set(run_here OFF)
    endif()
  elseif(NOT CMX_TEST_BINARIES)
    set(run_here OFF)
  endif()
  if(NOT run_here AND NOT ARG_DRIVER)
    return()
  endif()
  set(target test_${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  # Fixtures are found from the source tree, not from __FILE__, which a
  # compiler cache may have made relative to the build directory.
  target_compile_definitions(${target} PRIVATE CMX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ${ARG_DEFINES})
  # Test code is not what anyone measures: an optimised build compiles it at
  # -O1. The sanitizer tree keeps it at -O1 as well: the inline functions a
  # test file shares with the libraries are linked from the test's copy, and
  # at -O0 under the sanitizers the tests ran twice as long as they took less
  # to compile.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  # The test framework's headers are precompiled once for every binary without
  # definitions of its own (g++ passes over a precompiled header built without
  # a macro the command line defines); one with them precompiles its own.
  # The sanitizer tree adds the standard headers, and there every binary shares
  # it (clang takes a macro the header was built without).
  get_property(shared_pch GLOBAL PROPERTY CMX_PCH_TEST)
  if(CMX_FUZZ AND ARG_DEFINES AND NOT shared_pch)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${CMX_PCH_STANDARD})
  elseif(CMX_FUZZ)
    cmx_shared_pch(${target} TEST <gtest/gtest.h> <gmock/gmock.h> ${CMX_PCH_STANDARD})
  else()
    get_property(shared_pch GLOBAL PROPERTY CMX_TEST_PCH)
    if(shared_pch AND NOT ARG_DEFINES)
      target_precompile_headers(${target} REUSE_FROM ${shared_pch})
    else()
      target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
      if(NOT ARG_DEFINES)
        set_property(GLOBAL PROPERTY CMX_TEST_PCH ${target})
      endif()
    endif()
  endif()
  cmx_batch(${target})
  if(NOT run_here)
    return()
  endif()
  if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${folder}_${shard} COMMAND ${target})
      # Started first: the long shards decide when the run ends.
      set_tests_properties(${folder}_${shard} PROPERTIES COST 1000
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    add_test(NAME ${folder} COMMAND ${target})
  endif()
endfunction()

# cmx_add_fuzzer(name SOURCES ... DEPS ...): one libFuzzer binary.
function(cmx_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  cmx_shared_pch(fuzz_${name} FUZZ ${CMX_PCH_STANDARD})
endfunction()
