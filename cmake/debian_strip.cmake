# Run by cpack on the staged files before it packs them: strips what the
# install's own strip leaves, as Debian does for its packages. Executables
# and shared libraries lose the .comment and .note sections, static
# libraries their debug information too (deterministically, so the archive
# stays reproducible).
find_program(IW_STRIP NAMES strip)
if(NOT IW_STRIP)
  message(FATAL_ERROR "strip not found")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(f ${staged})
  if(IS_SYMLINK ${f})
    continue()
  endif()
  file(READ ${f} magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")
    set(how --remove-section=.comment --remove-section=.note)
  elseif(magic STREQUAL "213c617263683e0a")
    set(how --strip-debug --remove-section=.comment --remove-section=.note
            --enable-deterministic-archives)
  else()
    continue()
  endif()
  execute_process(COMMAND ${IW_STRIP} ${how} ${f} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip ${how} ${f} failed: ${status}")
  endif()
endforeach()
