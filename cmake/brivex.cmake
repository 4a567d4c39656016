# Helpers shared by every folder's CMakeLists.txt.

# brivex_library(NAME SOURCES... [DEPS libs...])
# One static library per source folder; its include root is the repository
# top, so headers are included as "os/proc_info.h".
function(brivex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# brivex_test(NAME SOURCES... [DEPS libs...] [LABELS labels...] [LOCK name] [LONG])
# A GoogleTest program registered with ctest; tests get the source folder in
# BRIVEX_SOURCE_DIR and the build folder in BRIVEX_BINARY_DIR. The label
# "race" marks the programs of threads and shared state, which the
# thread-sanitizer build (BRIVEX_SANITIZE_THREAD) builds and runs. Tests of
# one LOCK never run at the same time under ctest -j. LONG marks programs
# whose tests wait through collection periods (seconds to minutes each):
# ctest starts them first, so that they overlap the short ones instead of
# trailing after them on a clean build without timing records.
function(brivex_test name)
  if(NOT BRIVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "LONG" "LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    BRIVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BRIVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(lock)
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(ARG_LONG)
    list(APPEND lock COST 1000)
  endif()
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${lock} LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${lock})
  endif()
  if("race" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY BRIVEX_RACE_TESTS ${name})
  endif()
endfunction()

# brivex_benchmark(NAME SOURCES... [DEPS libs...])
# A Google Benchmark program in build/bench; never run by ctest.
function(brivex_benchmark name)
  if(NOT BRIVEX_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# brivex_fuzzer(NAME SOURCE [DEPS libs...])
# A libFuzzer target in build/fuzz, built only with BRIVEX_FUZZ (clang).
# scripts/fuzz.sh runs every program there, seeded from the folder
# <source dir>/fuzz/corpus_NAME when it exists.
function(brivex_fuzzer name)
  if(NOT BRIVEX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_${name}\n")
  set_property(GLOBAL APPEND PROPERTY BRIVEX_FUZZERS ${name})
endfunction()
