# Helpers shared by every folder.
#
#   orq_add_gtest(name SOURCES ... LIBS ... [TSAN] [LABELS ...])
#   orq_add_fuzzer(name SOURCES ... LIBS ...)   executable fuzz-<name>, seeds in tests/fuzz/corpus/<name>
#   orq_add_bench(name SOURCES ... LIBS ...)    executable bench-<name>
#
# A normal build builds the tests and benchmarks; a thread-sanitizer build only
# the tests marked TSAN; a fuzz build only the fuzz targets (target "fuzzers").

set(ORQ_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
add_custom_target(fuzzers)
add_custom_target(benchmarks)

# The LLVM 14 libraries, for the test oracles and the stand-in compiler.
add_library(orq_llvm INTERFACE)
target_include_directories(orq_llvm SYSTEM INTERFACE ${LLVM_INCLUDE_DIRS})
target_compile_definitions(orq_llvm INTERFACE ${LLVM_DEFINITIONS})
target_link_libraries(orq_llvm INTERFACE LLVM)
target_link_directories(orq_llvm INTERFACE ${LLVM_LIBRARY_DIRS})

function(orq_add_gtest name)
  cmake_parse_arguments(T "TSAN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ORQ_FUZZ)
    return()
  endif()
  if(ORQ_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ORQ_SHARED_DIR="${ORQ_SOURCE_DIR}/../shared"
                                              ORQ_OUTPUT_DIR="${ORQ_OUTPUT_DIR}")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${ORQ_OUTPUT_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 LABELS "${T_LABELS}")
endfunction()

function(orq_add_fuzzer name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORQ_FUZZ)
    return()
  endif()
  add_executable(fuzz-${name} ${T_SOURCES})
  target_link_libraries(fuzz-${name} PRIVATE ${T_LIBS})
  target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers fuzz-${name})
endfunction()

function(orq_add_bench name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(ORQ_FUZZ OR ORQ_SANITIZE)
    return()
  endif()
  add_executable(bench-${name} ${T_SOURCES} ${ORQ_SOURCE_DIR}/bench/bench-support.cpp)
  target_link_libraries(bench-${name} PRIVATE ${T_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(bench-${name} PRIVATE ORQ_SHARED_DIR="${ORQ_SOURCE_DIR}/../shared"
                                                   ORQ_OUTPUT_DIR="${ORQ_OUTPUT_DIR}")
  add_dependencies(benchmarks bench-${name})
endfunction()

# Adds every subfolder of the calling folder that has a CMakeLists.txt.
function(orq_add_subfolders)
  file(GLOB entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${entry} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
