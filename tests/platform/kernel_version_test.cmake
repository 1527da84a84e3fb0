# The build option KERNEL_VERSION, read by the build's own module: each accepted spelling gives
# its sublevel in decimal, every other one stops the configuration with the reason.
#   cmake -DMODULE=<kernel_version.cmake> -P kernel_version_test.cmake
if(DEFINED PROBE)
  # One reading, in a cmake of its own (a refusal ends it).
  set(KERNEL_VERSION "${PROBE}")
  include(${MODULE})
  message("sublevel ${KERNEL_SUBLEVEL}")
  return()
endif()

set(accepted "2.6.10=10" "2.6.16=16" "2.6.24=24" "2.6.26=26")
set(refused 2.6.010 2.6.08 2.6.016 2.6.0 2.6.9 2.6.27 2.6.100 2.6.1e1 2.6.+12 2.6.-12
            2.6 2.6.12.1 2.4.20 3.0.12 2.6.0x10 "")
set(failures 0)
foreach(case IN LISTS accepted)
  string(REPLACE "=" ";" pair "${case}")
  list(GET pair 0 version)
  list(GET pair 1 sublevel)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DPROBE=${version}" -DMODULE=${MODULE}
                  -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err MATCHES "sublevel ${sublevel}\n")
    message(SEND_ERROR "'${version}' should give sublevel ${sublevel}: status ${status}: ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(version IN LISTS refused)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DPROBE=${version}" -DMODULE=${MODULE}
                  -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES "KERNEL_VERSION must ")
    message(SEND_ERROR "'${version}' should be refused, was read as: ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} spellings of KERNEL_VERSION read wrong")
endif()
