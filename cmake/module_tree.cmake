# The radio module's tree (QZ_MODULE_ONLY, used by the big-endian cross
# build): the base runtime library, the module's libraries, the stand-in
# tools and the module tests that need no network namespace.
if(NOT TARGET GTest::gtest)
  find_package(GTest QUIET)
endif()
if(NOT GTest_FOUND AND NOT TARGET GTest::gtest)
  # No GoogleTest for this architecture among the packages: build Debian's
  # source copy.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
add_subdirectory(src/util)
add_subdirectory(src/util/vxr)
add_subdirectory(sim)
add_subdirectory(wifimodule)
add_subdirectory(tests/support)
file(GLOB_RECURSE qz_module_tests RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/wifimodule/*/CMakeLists.txt)
list(SORT qz_module_tests)
foreach(f ${qz_module_tests})
  get_filename_component(d ${f} DIRECTORY)
  add_subdirectory(${d})
endforeach()
# The radio frame's golden vectors, on a big-endian CPU.
qz_test(vxr_wifi_test SOURCES ${PROJECT_SOURCE_DIR}/tests/util/vxr/vxr_wifi_test.cpp LIBS qz_vxr_wifi qz_wifi_util
  OWN_MAIN)
