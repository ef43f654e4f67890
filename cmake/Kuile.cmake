# Shared build settings. Every library folder is one target named after its path.

add_library(kuile_options INTERFACE)
# -pthread everywhere: the desktop engine's package flags carry it, and a precompiled header serves only
# files compiled with the same setting.
target_compile_options(kuile_options INTERFACE -Wall -Wextra -Wno-unused-parameter -pthread)
target_link_options(kuile_options INTERFACE -pthread)
target_include_directories(kuile_options INTERFACE ${PROJECT_SOURCE_DIR})
if(KUILE_WERROR)
  target_compile_options(kuile_options INTERFACE -Werror)
endif()
if(KUILE_SANITIZE)
  # Any report ends the process, so a test or a fuzz target cannot pass over one.
  target_compile_options(kuile_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kuile_options INTERFACE -fsanitize=address,undefined)
  # The suite starts a process per test (1,570): relocating a position-independent sanitized program (its
  # sanitizer tables hold about a million addresses) is a third of each start. The instrumented build
  # never ships, so its programs are linked at fixed addresses.
  target_compile_options(kuile_options INTERFACE -fno-pie)
  target_link_options(kuile_options INTERFACE -no-pie)
  # asio keeps the memory of finished handlers for reuse, reached only from the stack of the thread that
  # runs the context. The leak checker can skip a live thread at exit (platform/sync/KeptPool.h says
  # when) and then reports that memory as leaked; the instrumented build keeps none.
  target_compile_definitions(kuile_options INTERFACE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=0)
  # A program exports the standard library's inline functions that the shared libraries it loads also
  # call, so the web engine's JavaScript library would run our instrumented copy of shared_ptr's release
  # on its own objects, whose types the vptr check cannot see, and end the process. Kept hidden, they
  # serve our code alone.
  target_compile_options(kuile_options INTERFACE -fvisibility-inlines-hidden)
endif()
if(KUILE_THREAD_CHECKS)
  # platform/dispatch/MainThread.h: code for the main thread alone checks where it is called.
  target_compile_definitions(kuile_options INTERFACE KUILE_THREAD_CHECKS)
endif()
if(KUILE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KUILE_FUZZ needs clang (libFuzzer)")
endif()
if(KUILE_FUZZ AND NOT KUILE_SANITIZE)
  message(FATAL_ERROR "KUILE_FUZZ builds on the sanitized build: set KUILE_SANITIZE too")
endif()

# The fastest linker at hand: links of the sanitized test programs are a good part of a build.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX "-fuse-ld=${linker}" KUILE_HAVE_LD_${linker})
  if(KUILE_HAVE_LD_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

# The precompiled header every library reuses (cmake/KuilePch.h), made with the libraries' own flags.
# Called once the packages are found (it needs the thread flags).
function(kuile_make_pch)
  add_library(kuile_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/KuilePch.cpp)
  target_link_libraries(kuile_pch PUBLIC kuile_options Threads::Threads)
  if(KUILE_FUZZ)
    target_compile_options(kuile_pch PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_precompile_headers(kuile_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/KuilePch.h)
endfunction()

if(KUILE_TSAN)
  # ThreadSanitizer (scripts/tsan). -O1: an unoptimised instrumented suite runs several times slower,
  # and the reports keep their frames with the frame pointer kept.
  target_compile_options(kuile_options INTERFACE -fsanitize=thread -O1 -fno-omit-frame-pointer)
  target_link_options(kuile_options INTERFACE -fsanitize=thread)
endif()

# kuile_library(<name> [DEPS <targets>...]): one static library from the .cpp files of the
# calling folder (not subfolders, which are organised by the folder's own CMakeLists).
# In a fuzzing build the libraries carry libFuzzer's coverage, so the one instrumented build serves
# the tests and the fuzz targets alike.
function(kuile_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC kuile_options ${ARG_DEPS})
  if(KUILE_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_precompile_headers(${name} REUSE_FROM kuile_pch)
  set_property(GLOBAL APPEND PROPERTY KUILE_LIBRARIES ${name})
endfunction()

# kuile_tests(<label> DIR <folder> [EXCLUDE <folders>...] DEPS <targets>...): one GoogleTest binary for
# the tests of a library folder. Files named *_e2e_test.cpp go to a second binary whose tests also carry "e2e".
function(kuile_tests label)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER all EXCLUDE REGEX "^${ex}/")
  endforeach()
  set(unit "")
  set(e2e "")
  foreach(f ${all})
    if(f MATCHES "_e2e_test\\.cpp$")
      list(APPEND e2e ${f})
    else()
      list(APPEND unit ${f})
    endif()
  endforeach()
  if(unit)
    add_executable(${label}_tests ${unit})
    target_link_libraries(${label}_tests PRIVATE ${ARG_DEPS} kuile_test_support kuile_test_main GTest::gmock)
    kuile_test_pch(${label}_tests)
    gtest_discover_tests(${label}_tests PROPERTIES LABELS "${label}" DISCOVERY_TIMEOUT 60)
  endif()
  if(e2e)
    add_executable(${label}_e2e_tests ${e2e})
    target_link_libraries(${label}_e2e_tests PRIVATE ${ARG_DEPS} kuile_test_support kuile_test_main GTest::gmock)
    kuile_test_pch(${label}_e2e_tests)
    gtest_discover_tests(${label}_e2e_tests PROPERTIES LABELS "${label}" DISCOVERY_TIMEOUT 60)
    # The discovery script writes a list-valued property as separate words ("LABELS app e2e"), so
    # the second label is set by a file read after the discovered tests.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${label}_e2e_tests_labels.cmake)
    file(WRITE ${labels_file}
      "if(${label}_e2e_tests_TESTS)\n  set_tests_properties(\${${label}_e2e_tests_TESTS} PROPERTIES LABELS \"${label};e2e\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# kuile_slow_test(<program> <test> TIMEOUT <seconds> [PROCESSORS <n>] WHY <reason>): a test that needs more
# than a minute on 2 busy processors gets a time limit of its own in place of the presets' default (4 times
# as long under ThreadSanitizer, as that preset's default is), and PROCESSORS when it keeps that many busy
# itself (ctest then runs it beside fewer tests; more than -j is taken as all). The reason stands beside
# them in the file ctest reads after the discovered tests. A test the program does not have stops ctest
# with an error, so a renamed test cannot fall back to the default unnoticed.
function(kuile_slow_test program test)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS;WHY" "" ${ARGN})
  if(NOT ARG_TIMEOUT OR NOT ARG_WHY)
    message(FATAL_ERROR "kuile_slow_test(${program} ${test}): give its TIMEOUT and say WHY it needs it")
  endif()
  if(NOT TARGET ${program})
    return()
  endif()
  set(seconds ${ARG_TIMEOUT})
  if(KUILE_TSAN)
    math(EXPR seconds "${seconds} * 4")
  endif()
  set(properties "TIMEOUT ${seconds}")
  if(ARG_PROCESSORS)
    string(APPEND properties " PROCESSORS ${ARG_PROCESSORS}")
  endif()
  set(slow_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_slow.cmake)
  get_property(included DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  if(NOT slow_file IN_LIST included)
    file(WRITE ${slow_file} "")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${slow_file})
  endif()
  string(REPLACE "\n" " " why "${ARG_WHY}")
  file(APPEND ${slow_file}
    "# ${test}: ${why}\n"
    "if(DEFINED ${program}_TESTS)\n"
    "  list(FIND ${program}_TESTS \"${test}\" at)\n"
    "  if(at LESS 0)\n"
    "    message(FATAL_ERROR \"kuile_slow_test: ${program} has no test ${test}\")\n"
    "  endif()\n"
    "  set_tests_properties(\"${test}\" PROPERTIES ${properties})\n"
    "endif()\n")
endfunction()

# Every test file begins with GoogleTest, about two seconds of parsing each: the test programs share one
# precompiled header of it and the common standard headers (tests/support/TestPch.h), made once.
# GCC takes the header only into a file compiled with the macros and settings it was made with, so each
# target gets the header's options and definitions: the second app does not link gtest, which passes its
# GTEST_HAS_PTHREAD as an option.
function(kuile_test_pch target)
  if(TARGET kuile_test_pch)
    target_precompile_headers(${target} REUSE_FROM kuile_test_pch)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:kuile_test_pch,COMPILE_OPTIONS>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:kuile_test_pch,COMPILE_DEFINITIONS>)
  endif()
endfunction()
