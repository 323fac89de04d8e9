# Common compile settings and helpers for role builds and tests.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(QZ_HOST_BUILD)
  add_compile_definitions(QZ_HOST_BUILD=1)
endif()
add_compile_definitions(_FILE_OFFSET_BITS=64 _GNU_SOURCE)
# The units' SoC build (32-bit ARM) and the radio module's (32-bit MIPS): the
# specified sizes of in-process records that hold pointers are asserted only
# there.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|mips)" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(QZ_TARGET_32=1)
endif()

# lld links the host trees' programs in about half the time of ld.bfd; the
# cross trees keep their toolchains' own linkers.
if(NOT CMAKE_CROSSCOMPILING)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QZ_HAVE_LLD)
  if(QZ_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(QZ_SANITIZE STREQUAL "address")
  # Line tables only: the reports name functions, files and lines from them,
  # and the tree is for the sanitizers' runs, not for stepping in a debugger.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(QZ_SANITIZE STREQUAL "thread")
  # -O1 and line tables only: a third less compile time than -O2 -g, and the
  # race reports still name files and lines.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
endif()
if(QZ_FUZZ)
  # Undefined behaviour ends the run like a crash, or the fuzzer reports it
  # and goes on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Where the host stand-in tools are gathered (the closed PATH) and the
# default root folder when QZ_SYSROOT is unset.
set(QZ_SIM_BIN_DIR "${CMAKE_BINARY_DIR}/simbin")
set(QZ_DEFAULT_SYSROOT "${CMAKE_BINARY_DIR}/sysroot")

# Adds every folder below the current one that has a CMakeLists.txt; folders
# never add their own subfolders, so parallel work never edits a parent list.
# Folders named after EXCEPT were added by the caller already.
function(qz_add_subfolders)
  cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS */CMakeLists.txt)
  list(SORT lists)
  foreach(f ${lists})
    get_filename_component(d ${f} DIRECTORY)
    if(NOT d IN_LIST A_EXCEPT)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# Library names ending in _ROLE resolve to that role's library.
function(qz_role_libs out role)
  set(libs)
  foreach(l ${ARGN})
    if(l MATCHES "^(.*)_ROLE$")
      list(APPEND libs ${CMAKE_MATCH_1}_${role})
    else()
      list(APPEND libs ${l})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# qz_role_library(<name> SOURCES ... LIBS ...): one library per role,
# <name>_tx and <name>_rx, built from the same sources.
function(qz_role_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  foreach(role tx rx)
    string(TOUPPER ${role} ROLE)
    add_library(${name}_${role} STATIC ${A_SOURCES})
    target_compile_definitions(${name}_${role} PUBLIC QZ_BUILD_${ROLE}=1)
    target_include_directories(${name}_${role} PUBLIC ${A_INCLUDES})
    qz_role_libs(libs ${role} ${A_LIBS})
    target_link_libraries(${name}_${role} PUBLIC ${libs})
  endforeach()
endfunction()

# Tests compile at -Og in the optimised trees: half the compile time of -O2
# for GoogleTest's templates, while the code under test keeps its tree's
# level. The sanitizer trees keep their own levels. Applied to the folders
# the tests live in (tests/CMakeLists.txt, cmake/module_tree.cmake).
set(QZ_TEST_COMPILE_OPTIONS)
if(QZ_SANITIZE STREQUAL "" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(QZ_TEST_COMPILE_OPTIONS -Og)
endif()

# Umbrella targets, so the sanitizer and fuzz trees build only what they run.
add_custom_target(qz_tsan_tests)
add_custom_target(qz_fuzzers)

# qz_test(<name> SOURCES ... LIBS ... [LABELS ...] [ROLE] [TSAN] [TIMEOUT s, at least 600])
# OWN_MAIN: the test sets up logging itself (gtest's main).
# A ROLE test is built and run once per role; LIBS entries ending in _ROLE
# resolve to that role's library. TSAN tests also run in the thread-sanitizer
# tree; only they are built there.
function(qz_test name)
  cmake_parse_arguments(A "ROLE;TSAN;SERIAL;OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QZ_SANITIZE STREQUAL "thread" AND NOT A_TSAN)
    return()
  endif()
  if(A_ROLE)
    set(roles tx rx)
  else()
    set(roles none)
  endif()
  # A time-out only catches a hang. A busy machine makes a run several
  # times longer than a quiet one (a test of 23 s took over 120 s beside a
  # loaded machine's other work, and on two cores beside two other whole
  # runs several took two thirds of 300 s), so none is under 600 s.
  if(NOT A_TIMEOUT OR A_TIMEOUT LESS 600)
    set(A_TIMEOUT 600)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Emulated code runs several times slower.
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  foreach(role ${roles})
    if(role STREQUAL "none")
      set(exe ${name})
    else()
      set(exe ${name}_${role})
    endif()
    add_executable(${exe} ${A_SOURCES})
    set_property(GLOBAL APPEND PROPERTY QZ_TEST_TARGETS ${exe})
    add_dependencies(qz_tsan_tests ${exe})
    qz_role_libs(libs ${role} ${A_LIBS})
    if(NOT role STREQUAL "none")
      string(TOUPPER ${role} ROLE)
      target_compile_definitions(${exe} PRIVATE QZ_BUILD_${ROLE}=1)
    endif()
    if(A_OWN_MAIN)
      set(main_lib GTest::gtest_main)
    else()
      set(main_lib qz_test_main)
    endif()
    target_link_libraries(${exe} PRIVATE ${libs} qz_test_support ${main_lib} GTest::gtest GTest::gmock Threads::Threads)
    # The guard that ends what the test starts once the test has ended
    # (tests/support/test_guard.h), also in a test that makes no root.
    target_link_options(${exe} PRIVATE "LINKER:--undefined=qz_test_guard_anchor")
    # GoogleTest and the common standard headers, parsed once per tree.
    target_precompile_headers(${exe} REUSE_FROM qz_test_pch)
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT
      "QZ_SIM_BIN=${QZ_SIM_BIN_DIR};ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
    if(CMAKE_CROSSCOMPILING)
      # Lets a test skip what the user-mode emulator cannot model.
      set_property(TEST ${exe} APPEND PROPERTY ENVIRONMENT "QZ_EMULATED=1")
      # The emulator allocates its translated code's records through GLib's
      # slice allocator, whose lock is not reset in a forked child: a fork
      # while another emulator thread held it leaves the child stuck before
      # exec, and the test waiting for that program forever. GLib's plain
      # malloc mode is fork-safe.
      set_property(TEST ${exe} APPEND PROPERTY ENVIRONMENT "G_SLICE=always-malloc")
    endif()
    if(A_LABELS)
      set_tests_properties(${exe} PROPERTIES LABELS "${A_LABELS}")
    endif()
    if(A_SERIAL)
      set_tests_properties(${exe} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()

# qz_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, run for a short
# bounded time by ctest (label fuzz). It starts from the seeds checked in under
# fuzz/corpus/<name>/ (real requests, datagrams, files) and, for text input,
# the dictionary fuzz/corpus/<name>.dict; what it finds goes to the build
# tree only. <name>_seeds replays every seed once (and fails without seeds).
function(qz_fuzz name)
  cmake_parse_arguments(A "" "SECONDS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  # DICT: a libFuzzer dictionary (tokens of a text input), from the sources.
  set(dict)
  if(A_DICT)
    set(dict -dict=${PROJECT_SOURCE_DIR}/${A_DICT})
  endif()
  add_executable(${name} ${A_SOURCES})
  add_dependencies(qz_fuzzers ${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT A_DICT AND EXISTS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}.dict)
    set(dict -dict=${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}.dict)
  endif()
  set(artifacts -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/)
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=0 ${artifacts} ${dict} ${corpus}
            ${seeds})
  add_test(NAME ${name}_seeds COMMAND ${name} -runs=0 -rss_limit_mb=2048 ${artifacts} ${dict} ${seeds})
  set_tests_properties(${name} ${name}_seeds PROPERTIES LABELS fuzz TIMEOUT 300
    ENVIRONMENT "QZ_SIM_BIN=${QZ_SIM_BIN_DIR}")
endfunction()

# Cross build: ctest starts the tests through the emulator, but a program that
# a test or another program starts (a peer, a stand-in, the GUI process) is
# run by the kernel, which cannot run ARM code without binfmt support. Such
# programs are linked to <file>.arm, and their path holds a small script that
# runs them under the emulator.
function(qz_wrap_emulated_programs)
  get_property(tests GLOBAL PROPERTY QZ_TEST_TARGETS)
  set(emu ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(POP_FRONT emu tool)
  find_program(QZ_EMULATOR_PATH ${tool} REQUIRED)
  string(REPLACE ";" " " launcher "sh;${PROJECT_SOURCE_DIR}/cmake/emulated_link.sh;${QZ_EMULATOR_PATH};${emu};--")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(sub DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE" AND NOT t IN_LIST tests)
        set_property(TARGET ${t} PROPERTY RULE_LAUNCH_LINK "${launcher}")
      endif()
    endforeach()
  endwhile()
endfunction()
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qz_wrap_emulated_programs)
endif()
