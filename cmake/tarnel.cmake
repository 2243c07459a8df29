# tarnel_test_code(<target>)
# Test programs and their support code are compiled without optimisation and
# with line tables only: they are a third of the sources and most of the
# compile time, and what they exercise (the libraries) keeps its full
# optimisation and debug information.
function(tarnel_test_code target)
  target_compile_options(${target} PRIVATE -O0 -g1)
  set_target_properties(${target} PROPERTIES TARNEL_TEST_CODE ON)
endfunction()

# tarnel_test_paths(<target>): the test program may include
# "tarnel_test_paths.hpp", which defines TARNEL_SOURCE_DIR and
# TARNEL_BINARY_DIR, this checkout's folders, for tests that read fixtures or
# run scripts from them, and TARNEL_NODE, the Node.js the page's tools run
# on. A header and not a compile definition: only the few files that include
# it differ from clone to clone, so the compiler cache shares every other
# test unit between clones.
function(tarnel_test_paths target)
  find_program(TARNEL_NODE node)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/test_paths/tarnel_test_paths.hpp CONTENT
"#pragma once
// Written by CMake: the folders of this checkout and its build, and Node.js.
#define TARNEL_SOURCE_DIR \"@PROJECT_SOURCE_DIR@\"
#define TARNEL_BINARY_DIR \"@PROJECT_BINARY_DIR@\"
#define TARNEL_NODE \"@TARNEL_NODE@\"
" @ONLY)
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated/test_paths)
endfunction()

# tarnel_library(NAME <target> DEPS <libs...>)
# A library keeps public headers in include/, sources in src/ (any depth),
# GoogleTest files in tests/, benchmark programs in bench/. Sources are globbed so a new module needs no
# build edit.
function(tarnel_library)
  cmake_parse_arguments(L "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(_srcs)
    add_library(${L_NAME} STATIC ${_srcs})
    target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
  if(TARNEL_TESTS)
    # bench/*.cpp: programs that print figures; never run as tests, so built
    # by `make bench` (see tarnel_benchmarks), not by the default build.
    file(GLOB _benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    foreach(_b ${_benches})
      get_filename_component(_n ${_b} NAME_WE)
      add_executable(bench_${_n} EXCLUDE_FROM_ALL ${_b})
      add_dependencies(tarnel_benchmarks bench_${_n})
      target_link_libraries(bench_${_n} PRIVATE ${L_NAME} ${L_TEST_DEPS})
    endforeach()
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(_tests)
      add_executable(${L_NAME}_tests ${_tests})
      tarnel_test_code(${L_NAME}_tests)
      target_include_directories(${L_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${L_NAME}_tests PRIVATE ${L_NAME} ${L_TEST_DEPS} GTest::gmock tarnel_test_main)
      tarnel_test_paths(${L_NAME}_tests)
      tarnel_gtest_suites(${L_NAME}_tests ENVIRONMENT "NO_COLOR=1")
    endif()
  endif()
endfunction()
