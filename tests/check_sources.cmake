# Fails naming every source file of the core, the tool or the test suites
# that the build's lists leave out (the build lists its sources instead of
# globbing, so a new file must be added by hand).
# usage: cmake -DROOT=<source dir> -DLISTED=<file|file|...> -P check_sources.cmake
cmake_minimum_required(VERSION 3.16)
string(REPLACE "|" ";" listed "${LISTED}")
file(GLOB present ${ROOT}/lfs/*.cpp ${ROOT}/tool/*.cpp ${ROOT}/tool/*/*.cpp ${ROOT}/tests/support/*.cpp
     ${ROOT}/tests/lfs/test_*.cpp ${ROOT}/tests/tool/test_*.cpp)
set(missing "")
foreach(f ${present})
  if(NOT f IN_LIST listed)
    file(RELATIVE_PATH rel ${ROOT} ${f})
    list(APPEND missing ${rel})
  endif()
endforeach()
if(missing)
  string(REPLACE ";" " " missing "${missing}")
  message(FATAL_ERROR "not in a source list (cmake/sources.cmake or tests/CMakeLists.txt): ${missing}")
endif()
message(STATUS "every source file is listed")
