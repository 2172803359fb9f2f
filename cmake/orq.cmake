# Helpers shared by every folder.
#
#   orq_add_gtest(name SOURCES ... LIBS ... [TSAN] [TIMEOUT seconds] [LABELS ...] [DEPENDS programs...])
#   orq_add_fuzzer(name SOURCES ... LIBS ...)   executable fuzz-<name>, seeds in tests/fuzz/corpus/<name>
#   orq_add_bench(name SOURCES ... LIBS ...)    executable bench-<name>
#
# A normal build builds the tests and benchmarks; a thread-sanitizer build only
# the tests marked TSAN; a fuzz build only the fuzz targets (target "fuzzers").

get_filename_component(ORQ_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_custom_target(fuzzers)
add_custom_target(benchmarks)

# The LLVM 14 libraries, for the test oracles and the stand-in compiler.
add_library(orq_llvm INTERFACE)
target_include_directories(orq_llvm SYSTEM INTERFACE ${LLVM_INCLUDE_DIRS})
target_compile_definitions(orq_llvm INTERFACE ${LLVM_DEFINITIONS})
target_link_libraries(orq_llvm INTERFACE LLVM)
target_link_directories(orq_llvm INTERFACE ${LLVM_LIBRARY_DIRS})

# A test's time limit: TIMEOUT seconds (ORQ_TEST_TIMEOUT unless given) times
# ORQ_TEST_TIMEOUT_SCALE, which is larger where everything runs slower: under
# a sanitizer and under qemu, the two multiplied in a build with both.
set(ORQ_TEST_TIMEOUT 300)
set(scale 1)
if(ORQ_SANITIZE)
  math(EXPR scale "${scale} * 3")
endif()
if(CMAKE_CROSSCOMPILING_EMULATOR)
  math(EXPR scale "${scale} * 4")
endif()
set(ORQ_TEST_TIMEOUT_SCALE ${scale} CACHE STRING "Multiplier of every test's time limit")
unset(scale)

function(orq_add_gtest name)
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  if(ORQ_FUZZ)
    return()
  endif()
  if(ORQ_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  orq_expose(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ORQ_SHARED_DIR="${ORQ_SOURCE_DIR}/../shared"
                                              ORQ_OUTPUT_DIR="${ORQ_OUTPUT_DIR}")
  if(T_DEPENDS)
    # Programs and libraries the test runs or loads from the output directory.
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${ORQ_OUTPUT_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${ORQ_TEST_TIMEOUT})
  endif()
  math(EXPR timeout "${T_TIMEOUT} * ${ORQ_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${T_LABELS}")
endfunction()

function(orq_add_fuzzer name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORQ_FUZZ)
    return()
  endif()
  add_executable(fuzz-${name} ${T_SOURCES} ${ORQ_SOURCE_DIR}/tests/fuzz/lsan-suppressions.cpp)
  orq_expose(fuzz-${name} PRIVATE)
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
  orq_expose(bench-${name} PRIVATE)
  target_link_libraries(bench-${name} PRIVATE ${T_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(bench-${name} PRIVATE ORQ_SHARED_DIR="${ORQ_SOURCE_DIR}/../shared"
                                                   ORQ_OUTPUT_DIR="${ORQ_OUTPUT_DIR}")
  add_dependencies(benchmarks bench-${name})
endfunction()

# orq_add_subfolders(a b ...): adds the named subfolders of the calling folder.
# A folder named here that is missing fails the configure step.
function(orq_add_subfolders)
  foreach(entry ${ARGN})
    add_subdirectory(${entry})
  endforeach()
endfunction()

# orq_expose(target [AS prefix] [PRIVATE]): makes the calling folder's headers
# includable as "<prefix>/name.h" (the prefix is the folder's path from the top
# unless AS gives another) by the target and, unless PRIVATE, by everything that
# links it. There is no global include path: a header of a folder is visible
# only through a library of that folder, so an include that crosses the
# layering the wrong way fails to build. Each folder gets an include root of
# its own in the build tree, holding one link to the folder.
function(orq_expose target)
  cmake_parse_arguments(E "PRIVATE" "AS" "" ${ARGN})
  if(E_AS)
    set(prefix ${E_AS})
  else()
    file(RELATIVE_PATH prefix ${ORQ_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  string(REPLACE "/" "+" key ${prefix})
  set(root ${CMAKE_BINARY_DIR}/include-roots/${key})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${prefix})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${prefix} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(E_PRIVATE)
    set(scope PRIVATE)
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
