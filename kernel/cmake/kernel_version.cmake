# The kernel generation of a build: KERNEL_VERSION, "2.6.N" with N from 10 to 26 written in plain
# decimal, gives KERNEL_SUBLEVEL. A leading zero, a sign or an exponent is refused: the sublevel
# goes into linux/version.h as a C number, where 010 would be octal 8.
string(REGEX MATCH "^2\\.6\\.([1-9][0-9]*)$" _kv "${KERNEL_VERSION}")
if(NOT _kv)
  message(FATAL_ERROR
    "KERNEL_VERSION must look like 2.6.N, N a plain decimal number, got '${KERNEL_VERSION}'")
endif()
set(KERNEL_SUBLEVEL ${CMAKE_MATCH_1})
if(KERNEL_SUBLEVEL LESS 10 OR KERNEL_SUBLEVEL GREATER 26)
  message(FATAL_ERROR "KERNEL_VERSION must be between 2.6.10 and 2.6.26, got '${KERNEL_VERSION}'")
endif()
