# Fails when the core library holds writable global data (nm kinds B, D, b,
# d): the library keeps no mutable state outside the instance, so that two
# instances share nothing.
# usage: cmake -DNM=nm -DLIB=liblfs.a -P check_globals.cmake
execute_process(COMMAND ${NM} -C ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${LIB} failed")
endif()
string(REGEX MATCHALL "[^\n]* [BDdb] [^\n]*" writable "${symbols}")
if(writable)
  string(JOIN "\n  " listed ${writable})
  message(FATAL_ERROR "writable globals in ${LIB}:\n  ${listed}")
endif()
