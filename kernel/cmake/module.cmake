# vzt_modpost(<module target>): after every build of the module (and of the kernel), checks that
# it imports only what a kernel provides (see modpost.cmake); a module that does not fails the
# build with the names of the symbols.
function(vzt_modpost target)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.modpost)
  set(script ${PROJECT_SOURCE_DIR}/kernel/cmake/modpost.cmake)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:${target}>
            -DKERNEL=$<TARGET_FILE:ksim> -DSANITIZE=${SANITIZE} -P ${script}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${target} ksim ${script}
    COMMENT "Checking the symbols ${target} imports"
    VERBATIM)
  add_custom_target(${target}_modpost ALL DEPENDS ${stamp})
endfunction()
