# Build settings shared by every target.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(CORVANE_TESTS "Build the tests" ON)
option(CORVANE_BENCH "Build the benchmarks" ON)
option(CORVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(CORVANE_WERROR "Treat warnings as errors" OFF)
# The sanitizer build links its ~150 test programs against shared project
# libraries: statically, each instrumented test would carry its own copy of the
# engine (60-90 MB apiece, several GB in all). Shipped builds stay static.
option(CORVANE_SHARED_LIBS "Build the project's own libraries as shared libraries" ${CORVANE_SANITIZE})
if(CORVANE_SHARED_LIBS)
  set(CORVANE_LIB_KIND SHARED)
else()
  set(CORVANE_LIB_KIND STATIC)
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# mold (installed by scripts/setup.sh) links the several hundred test programs
# and the engine many times faster than the default linker.
find_program(CORVANE_MOLD ld.mold)
if(CORVANE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# How much debug information: "full", or "lines" (line tables only: what
# sanitizer reports and backtraces need, at a fraction of the compile and link
# time; the test command builds so).
set(CORVANE_DEBUG_INFO full CACHE STRING "Debug information: full or lines")
set_property(CACHE CORVANE_DEBUG_INFO PROPERTY STRINGS full lines)
if(CORVANE_DEBUG_INFO STREQUAL "lines")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(lines_flag -gline-tables-only)
  else()
    set(lines_flag -g1)
  endif()
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1${lines_flag}\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# Precompiled headers where they pay: with clang, parsing the standard, JSON
# and Qt headers takes a third or more of each file's compile time; with gcc,
# code generation dominates and a precompiled header only adds its load.
option(CORVANE_PCH "Precompile the common headers of the engine and the tests (clang)" ON)
set(CORVANE_USE_PCH OFF)
if(CORVANE_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CORVANE_USE_PCH ON)
  # Without time stamps a precompiled header rebuilt in the same tree is byte
  # for byte the same, so the compiler cache still knows the files using it.
  # It holds the absolute paths of its tree, though: in another clone those
  # files miss the cache.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
set(CORVANE_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <fstream> <functional>
  <iostream> <limits> <map> <memory> <mutex> <set> <sstream> <string> <thread> <unordered_map> <vector>
  <json/json.h>)

add_compile_options(-Wall -Wextra)
# Debug information names paths relative to the tree, so a build of the same
# commit in another folder reuses the compiler cache (see scripts/build.sh).
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
if(CORVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(CORVANE_SANITIZE=1)
endif()

# `cmake --install` lays out the installation root (CORVANE_ROOT): programs in
# bin/, libraries in lib/, the sentence plug-ins in lib/nmea. Installed
# programs find the libraries beside them wherever the root is copied.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")

# Where the NMEA 0183 sentence plug-ins land, so the parser host finds them in the build tree.
set(CORVANE_PLUGIN_DIR ${PROJECT_BINARY_DIR}/plugins)

# Scratch device tree for tests (see corvane_test).
set(CORVANE_TEST_DEVICE_ROOT ${PROJECT_BINARY_DIR}/test-device-root)
file(MAKE_DIRECTORY ${CORVANE_TEST_DEVICE_ROOT}/var/log ${CORVANE_TEST_DEVICE_ROOT}/tmp ${CORVANE_TEST_DEVICE_ROOT}/dev)
file(TOUCH ${CORVANE_TEST_DEVICE_ROOT}/dev/ttyprintk)

# Absolute paths that tests need live in one generated header, included only by
# the tests that use them: a definition on the command line would make every
# test file's compilation depend on where the tree was cloned.
set(CORVANE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvane_test_paths.h.in ${CORVANE_GENERATED_DIR}/corvane_test_paths.h @ONLY)

# Adds each listed directory that has a CMakeLists.txt.
function(corvane_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# corvane_test(<name> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <seconds>]
#              [EACH_CASE] [PROPERTIES <ctest property> <value>...])
# One GoogleTest executable, one ctest entry named after it: its cases run one
# after the other in one process, each fixture leaving the engine's
# process-wide registries as it found them. A sanitizer process costs about
# half a second of processor time to start and end, more than most cases, so
# one process per case would double the suite's processor time.
# EACH_CASE: every case in its own process and its own ctest entry, for a
# program whose cases leave state behind that the next would see.
# TIMEOUT is per case (the whole program gets three times as long);
# PROPERTIES go to every entry (for example RESOURCE_LOCK for tests that bind
# one fixed port).
function(corvane_test name)
  cmake_parse_arguments(T "EACH_CASE" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  # Seconds each test may take; tests that follow a protocol's own slow
  # timers (tens of seconds) ask for more. The default leaves room for the
  # computing tests (half a minute under the sanitizers) on a machine that
  # other work slows several times over; only a hung test waits it out.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(TARGET corvane_test_reports)
    # Sanitizer reports reach ctest's output even while a test captures
    # descriptor 2.
    target_link_libraries(${name} PRIVATE corvane_test_reports)
  endif()
  if(TARGET corvane_test_pch)
    # A precompiled header must be compiled as its users are: tests that use
    # Qt get -fPIC from it, so every test is compiled so.
    target_compile_options(${name} PRIVATE -fPIC)
    target_precompile_headers(${name} REUSE_FROM corvane_test_pch)
  endif()
  file(RELATIVE_PATH data_subdir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/data)
  target_compile_definitions(${name} PRIVATE CORVANE_TEST_DATA_SUBDIR="${data_subdir}")
  target_include_directories(${name} PRIVATE ${CORVANE_GENERATED_DIR})
  # Tests never write the unit's real /var/log, /tmp files or devices: every
  # fixed path goes under a scratch root unless a test sets its own.
  # The embedded Python interpreter keeps a few start-up allocations past its
  # finalisation; the leak checker is told of those (and only those), for the
  # test itself and for the corvane programs it runs.
  set(environment
    ENVIRONMENT "CORVANE_DEVICE_ROOT=${CORVANE_TEST_DEVICE_ROOT}"
    ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/tests/lsan-python.supp")
  if(NOT T_EACH_CASE)
    # No skip pattern here: one skipped case must not hide another's failure.
    add_test(NAME ${name} COMMAND ${name} --gtest_also_run_disabled_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    math(EXPR whole_timeout "${T_TIMEOUT} * 3")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${whole_timeout} ${T_PROPERTIES} ${environment})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES}
      ${environment})
  endif()
endfunction()

# corvane_bench(<name> SOURCES <files...> [LIBS <libs...>])
function(corvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
