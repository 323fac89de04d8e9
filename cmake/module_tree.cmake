# The radio module's tree (QZ_MODULE_ONLY, used by the big-endian cross
# build): the base runtime library, the module's libraries and programs, the
# stand-in tools and the module tests that need no network namespace.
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
# zlib for the module upgrade's archive check and the tests' packages: no
# Debian package carries it built for this CPU, so the copy in Debian's gdb
# source package (gdb-source, the same code as the host's zlib) is unpacked
# into the build tree once and built here.
if(NOT TARGET ZLIB::ZLIB)
  set(QZ_ZLIB_SOURCE_TARBALL /usr/src/gdb.tar.xz CACHE FILEPATH "Debian source tarball holding gdb/zlib")
  set(qz_zlib_dir ${CMAKE_BINARY_DIR}/zlib-src/gdb/zlib)
  set(qz_zlib_sources adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c infback.c
    inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c)
  set(qz_zlib_headers crc32.h deflate.h gzguts.h inffast.h inffixed.h inflate.h inftrees.h trees.h zconf.h zlib.h
    zutil.h)
  set(qz_zlib_members)
  foreach(f ${qz_zlib_sources} ${qz_zlib_headers})
    list(APPEND qz_zlib_members gdb/zlib/${f})
  endforeach()
  if(NOT EXISTS ${qz_zlib_dir}/zlib.h)
    if(NOT EXISTS ${QZ_ZLIB_SOURCE_TARBALL})
      message(FATAL_ERROR "${QZ_ZLIB_SOURCE_TARBALL} missing: install gdb-source (scripts/deps.sh does)")
    endif()
    file(ARCHIVE_EXTRACT INPUT ${QZ_ZLIB_SOURCE_TARBALL} DESTINATION ${CMAKE_BINARY_DIR}/zlib-src
      PATTERNS ${qz_zlib_members})
  endif()
  list(TRANSFORM qz_zlib_sources PREPEND ${qz_zlib_dir}/)
  add_library(qz_zlib STATIC ${qz_zlib_sources})
  # Its own code, not ours: built as its upstream build does, without our
  # warning set.
  target_compile_options(qz_zlib PRIVATE -w)
  target_compile_definitions(qz_zlib PRIVATE HAVE_UNISTD_H HAVE_STDARG_H)
  target_include_directories(qz_zlib SYSTEM PUBLIC ${qz_zlib_dir})
  add_library(ZLIB::ZLIB ALIAS qz_zlib)
endif()
add_subdirectory(src/util)
add_subdirectory(src/util/vxr)
add_subdirectory(src/util/tar)
add_subdirectory(sim)
add_subdirectory(wifimodule)
# The tests from here on compile as the host trees' tests do.
add_compile_options(${QZ_TEST_COMPILE_OPTIONS})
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

# No test here runs the module's programs (theirs need a network namespace):
# they stay the MIPS executables themselves instead of the emulator's
# launch scripts every other program of a cross tree gets (after the
# wrapping, which was deferred first).
function(qz_module_programs_unwrapped)
  foreach(t qz_wifi_sta qz_wifi_ap)
    if(TARGET ${t})
      set_property(TARGET ${t} PROPERTY RULE_LAUNCH_LINK)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qz_module_programs_unwrapped)
