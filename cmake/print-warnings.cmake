# Prints the warning list of cmake/warnings.cmake on one line, for a build
# outside CMake (scripts/test.d/package-armhf.sh). Say which compiler and
# word size the list is for:
#   cmake -DCMAKE_CXX_COMPILER_ID=GNU -DCMAKE_SIZEOF_VOID_P=4 -P cmake/print-warnings.cmake
include(${CMAKE_CURRENT_LIST_DIR}/warnings.cmake)
list(JOIN UPDATE_WARNING_FLAGS " " flags)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${flags}")
