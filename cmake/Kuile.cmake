# Shared build settings. Every library folder is one target named after its path.

add_library(kuile_options INTERFACE)
target_compile_options(kuile_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_include_directories(kuile_options INTERFACE ${PROJECT_SOURCE_DIR})
if(KUILE_WERROR)
  target_compile_options(kuile_options INTERFACE -Werror)
endif()
if(KUILE_FUZZ)
  # Libraries are instrumented too, so an over-read inside them is caught, not only in the harness.
  target_compile_options(kuile_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(kuile_options INTERFACE -fsanitize=address,undefined)
endif()
if(KUILE_SANITIZE)
  target_compile_options(kuile_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kuile_options INTERFACE -fsanitize=address,undefined)
endif()

if(KUILE_TSAN)
  # ThreadSanitizer (scripts/tsan). -O1: an unoptimised instrumented suite runs several times slower,
  # and the reports keep their frames with the frame pointer kept.
  target_compile_options(kuile_options INTERFACE -fsanitize=thread -O1 -fno-omit-frame-pointer)
  target_link_options(kuile_options INTERFACE -fsanitize=thread)
endif()

# kuile_library(<name> [DEPS <targets>...]): one static library from the .cpp files of the
# calling folder (not subfolders, which are organised by the folder's own CMakeLists).
function(kuile_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC kuile_options ${ARG_DEPS})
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
    gtest_discover_tests(${label}_tests PROPERTIES LABELS "${label}" DISCOVERY_TIMEOUT 60)
  endif()
  if(e2e)
    add_executable(${label}_e2e_tests ${e2e})
    target_link_libraries(${label}_e2e_tests PRIVATE ${ARG_DEPS} kuile_test_support kuile_test_main GTest::gmock)
    gtest_discover_tests(${label}_e2e_tests PROPERTIES LABELS "${label}" DISCOVERY_TIMEOUT 60)
    # The discovery script writes a list-valued property as separate words ("LABELS app e2e"), so
    # the second label is set by a file read after the discovered tests.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${label}_e2e_tests_labels.cmake)
    file(WRITE ${labels_file}
      "if(${label}_e2e_tests_TESTS)\n  set_tests_properties(\${${label}_e2e_tests_TESTS} PROPERTIES LABELS \"${label};e2e\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
