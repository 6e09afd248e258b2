# Sets IW_BUILD_VERSION (release-count-ghash: git describe, else
# 0.0.0-0-g<hash>, else 0.0.0-0-gunknown) and IW_PACKAGE_VERSION, the same
# text in the form a Debian version takes (0.0.0+0.g<hash>).
find_package(Git QUIET)
set(IW_BUILD_VERSION "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --long --tags
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE IW_BUILD_VERSION
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT IW_BUILD_VERSION)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE IW_GIT_HASH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(IW_GIT_HASH)
      set(IW_BUILD_VERSION "0.0.0-0-g${IW_GIT_HASH}")
    endif()
  endif()
endif()
if(NOT IW_BUILD_VERSION MATCHES "^v?([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)-(g[0-9a-z]+)$")
  set(IW_BUILD_VERSION "0.0.0-0-gunknown")
  string(REGEX MATCH "^([0-9.]+)-([0-9]+)-(g[0-9a-z]+)$" _ "${IW_BUILD_VERSION}")
endif()
set(IW_PACKAGE_VERSION "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
