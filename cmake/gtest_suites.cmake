# tarnel_gtest_suites(<target> [PREFIX <p>] [ENVIRONMENT <var=value>...]
#                     [APART <suite>...])
# Registers one ctest test per GoogleTest suite of a test program:
# `<p><Suite>` runs `<program> --gtest_filter=<Suite>.*`, every test of the
# suite, each checking what it checks, in one process. The suites named
# APART keep a process per test, `<p><Suite>.<Test>`: their tests need one
# (the window toolkit starts once per process; work a test leaves running
# in the background would reach the next one).
#
# One process per test costs a program start each time, and a test program
# that links the window toolkit and the web view loads about two hundred
# shared libraries before its first test (0.3-0.4 processor-seconds, more
# than most of its tests). Run one test with
#   <program> --gtest_filter=Suite.Test
# or `ctest -R Suite` for its suite.
#
# The suites are read from the program after each link (as GoogleTest's own
# discovery does), so a new suite needs no build edit.
function(tarnel_gtest_suites target)
  cmake_parse_arguments(S "" "PREFIX" "ENVIRONMENT;APART" ${ARGN})
  string(REPLACE ";" "," _apart "${S_APART}")
  # Several variables reach the script as one argument.
  string(REPLACE ";" "$<SEMICOLON>" _env "${S_ENVIRONMENT}")
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "TARNEL_SUITES_PROGRAM=$<TARGET_FILE:${target}>"
            -D "TARNEL_SUITES_OUT=${_list}" -D "TARNEL_SUITES_PREFIX=${S_PREFIX}"
            -D "TARNEL_SUITES_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "TARNEL_SUITES_ENV=${_env}" -D "TARNEL_SUITES_APART=${_apart}"
            -P "${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake"
    BYPRODUCTS "${_list}"
    VERBATIM)
  file(WRITE "${_include}"
    "if(EXISTS \"${_list}\")\n"
    "  include(\"${_list}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

# Script mode: write the ctest file for one program.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TARNEL_SUITES_PROGRAM)
  cmake_policy(VERSION 3.25)
  execute_process(COMMAND "${TARNEL_SUITES_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${TARNEL_SUITES_DIR}"
    OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 60)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${TARNEL_SUITES_PROGRAM} --gtest_list_tests failed (${_rc}):\n${_out}${_err}")
  endif()
  string(REPLACE ";" "\\;" _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")
  string(REPLACE "," ";" _apart "${TARNEL_SUITES_APART}")
  set(_text "")
  set(_suite "")
  set(_runs OFF)
  # A suite line is "Suite." (or "Prefix/Suite." with "  # TypeParam = ..."
  # after it); its tests follow, indented. A suite whose tests are all
  # disabled is not registered: GoogleTest would run nothing in it.
  macro(_add name filter)
    string(APPEND _text
      "add_test([==[${TARNEL_SUITES_PREFIX}${name}]==] [==[${TARNEL_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${TARNEL_SUITES_PREFIX}${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TARNEL_SUITES_DIR}]==]")
    if(TARNEL_SUITES_ENV)
      string(APPEND _text " ENVIRONMENT [==[${TARNEL_SUITES_ENV}]==]")
    endif()
    string(APPEND _text ")\n")
  endmacro()
  macro(_flush)
    if(_suite AND _runs AND NOT _suite IN_LIST _apart)
      _add("${_suite}" "${_suite}.*")
    endif()
  endmacro()
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^  ([^ ]+)")
      set(_test "${CMAKE_MATCH_1}")
      if(NOT _test MATCHES "^DISABLED_")
        set(_runs ON)
        if(_suite AND _suite IN_LIST _apart)
          _add("${_suite}.${_test}" "${_suite}.${_test}")
        endif()
      endif()
    elseif(_line MATCHES "^Running main")
    elseif(_line MATCHES "^([^ #]+)\\.( |$)")
      _flush()
      set(_suite "${CMAKE_MATCH_1}")
      set(_runs OFF)
      if(_suite MATCHES "(^|/)DISABLED_")
        set(_suite "")
      endif()
    endif()
  endforeach()
  _flush()
  file(WRITE "${TARNEL_SUITES_OUT}" "${_text}")
endif()
