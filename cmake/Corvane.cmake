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
#              [PROPERTIES <ctest property> <value>...])
# One GoogleTest executable; every test case runs in its own process (the
# engine's registries are process-wide). PROPERTIES go to every case (for
# example RESOURCE_LOCK for tests that bind one fixed port).
function(corvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  # Seconds each test may take; tests that follow a protocol's own slow
  # timers (tens of seconds) ask for more.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  file(RELATIVE_PATH data_subdir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/data)
  target_compile_definitions(${name} PRIVATE CORVANE_TEST_DATA_SUBDIR="${data_subdir}")
  target_include_directories(${name} PRIVATE ${CORVANE_GENERATED_DIR})
  # Tests never write the unit's real /var/log, /tmp files or devices: every
  # fixed path goes under a scratch root unless a test sets its own.
  # The embedded Python interpreter keeps a few start-up allocations past its
  # finalisation; the leak checker is told of those (and only those), for the
  # test itself and for the corvane programs it runs.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES}
    ENVIRONMENT "CORVANE_DEVICE_ROOT=${CORVANE_TEST_DEVICE_ROOT}"
    ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/tests/lsan-python.supp")
endfunction()

# corvane_bench(<name> SOURCES <files...> [LIBS <libs...>])
function(corvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
