# board_host_command(<variable> <target>)
# Sets <variable> to a path that starts the program <target> on the build host: the program
# itself in a native build; in a cross build a script that runs it through
# CMAKE_CROSSCOMPILING_EMULATOR. Tests that start programs as child processes use it, so they
# run under qemu-arm without binfmt registration.
function(board_host_command variable target)
  if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${variable} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(command "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND command "'${word}' ")
  endforeach()
  set(script ${CMAKE_BINARY_DIR}/host-commands/${target})
  file(GENERATE OUTPUT ${script}
    CONTENT "#!/bin/sh\nexec ${command}'$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  set(${variable} ${script} PARENT_SCOPE)
endfunction()
