# GoogleTest for a cross build: the target's own package where multiarch
# installed one (libgtest-dev:armhf), otherwise Debian's GoogleTest sources
# (/usr/src/googletest, shipped by libgtest-dev) built with the cross compiler.
# Both give the targets GTest::gtest, GTest::gtest_main, GTest::gmock.
find_package(GTest QUIET)
if(NOT GTest_FOUND)
  set(UPDATE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${UPDATE_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest for ${CMAKE_SYSTEM_PROCESSOR}: install libgtest-dev (sources) "
                        "or the target's libgtest-dev package")
  endif()
  message(STATUS "GoogleTest: building ${UPDATE_GTEST_SOURCE_DIR} for ${CMAKE_SYSTEM_PROCESSOR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(${UPDATE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
