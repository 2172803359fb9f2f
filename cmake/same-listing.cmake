# orq-info of a native build and of a cross build print the same listing, but
# for the directory each build's driver is loaded from.
#
#   cmake -DNATIVE=<native output dir> -DTARGET=<cross output dir> [-DEMULATOR=<program>] -P same-listing.cmake
cmake_minimum_required(VERSION 3.25)

foreach(side NATIVE TARGET)
  set(dir ${${side}})
  set(command ${dir}/orq-info)
  if(side STREQUAL "TARGET")
    set(command ${EMULATOR} ${command})
  endif()
  execute_process(COMMAND ${command} WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_VARIABLE listing
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${command} failed (${status}):\n${errors}")
  endif()
  get_filename_component(real ${dir} REALPATH)
  string(REPLACE "${real}/" "<output>/" listing "${listing}")
  string(REPLACE "${dir}/" "<output>/" listing "${listing}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/orq-info-${side}.txt "${listing}")
  set(listing_${side} "${listing}")
endforeach()
if(NOT listing_NATIVE STREQUAL listing_TARGET)
  execute_process(COMMAND diff -u orq-info-NATIVE.txt orq-info-TARGET.txt WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  message(FATAL_ERROR "orq-info prints another listing on the target than in the native build")
endif()
string(REGEX MATCHALL "\n" lines "${listing_NATIVE}")
list(LENGTH lines count)
message(STATUS "orq-info prints the same ${count} lines on both")
