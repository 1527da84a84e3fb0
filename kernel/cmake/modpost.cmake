# Checks a module the way the kernel's module post-processing does: every symbol the module
# imports must be one the kernel exports (a C-linkage symbol of the ksim library) or one of the
# kernel library's string and format functions. Anything else cannot be resolved when the module
# is loaded into a 2.6 kernel: the compiler's 64-bit division helpers of an i386 build, C++
# run-time symbols, other C library functions. The check fails with each such symbol's name.
#
#   cmake -DNM=<nm> -DMODULE=<module> -DKERNEL=<libksim.so> [-DSANITIZE=address|thread]
#         -P modpost.cmake
cmake_minimum_required(VERSION 3.20)

# The kernel's own library functions of these kinds, which the C library provides here.
set(kernel_library
  memchr memcmp memcpy memmove memset
  strcat strchr strcmp strcpy strcspn strlen strncat strncmp strncpy strnlen strpbrk strrchr
  strsep strspn strstr
  snprintf sprintf sscanf vsnprintf vsprintf vsscanf)
# Weak references of the linker's start-up files, present in every shared object; nothing in the
# module calls them and the loader leaves them unresolved.
set(startup_hooks __cxa_finalize __gmon_start__ _ITM_deregisterTMCloneTable
    _ITM_registerTMCloneTable)
# The toolchain's own marks in a shared object's symbol table.
set(linker_marks _init _fini _edata _end __bss_start)

function(dynamic_symbols file option out)
  execute_process(COMMAND ${NM} -D ${option} ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "modpost: ${NM} failed on ${file}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(symbols "")
  foreach(line IN LISTS lines)
    if(line MATCHES "([A-Za-z]) ([^ @]+)(@.*)?$")
      list(APPEND symbols "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

dynamic_symbols(${KERNEL} --defined-only kernel_symbols)
set(exported "")
foreach(entry IN LISTS kernel_symbols)
  string(REGEX REPLACE "^.:" "" name "${entry}")
  if(NOT name MATCHES "^_Z" AND NOT name IN_LIST linker_marks)
    list(APPEND exported ${name})
  endif()
endforeach()

dynamic_symbols(${MODULE} --undefined-only imports)
get_filename_component(module_name ${MODULE} NAME)
set(unresolved "")
foreach(entry IN LISTS imports)
  string(REGEX MATCH "^." type "${entry}")
  string(REGEX REPLACE "^.:" "" name "${entry}")
  if(name IN_LIST exported OR name IN_LIST kernel_library)
    continue()
  endif()
  if(type MATCHES "[wv]" AND name IN_LIST startup_hooks)
    continue()
  endif()
  # Sanitizer builds instrument the module; their run-time stands in for the kernel's.
  if(SANITIZE AND name MATCHES "^__(asan|ubsan|tsan|lsan|sanitizer)_")
    continue()
  endif()
  list(APPEND unresolved ${name})
  message("modpost: ${module_name}: ${name} is not exported by the kernel")
endforeach()

if(unresolved)
  list(LENGTH unresolved count)
  list(JOIN unresolved ", " names)
  message(FATAL_ERROR "modpost: ${module_name} imports ${count} symbol(s) no kernel provides: ${names}")
endif()
