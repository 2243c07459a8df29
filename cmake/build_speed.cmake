# Unity builds of the test programs.
#
# Most of a test file's compile time goes to instantiating the same templates
# as its neighbours (the coroutine runtime, the JSON layer, GoogleTest's
# matchers, the stand-in servers): a handful of test files compiled as one
# unit instantiate them once. Measured on the LLM library's tests, three files
# together cost a third of what they cost one by one.
#
# Each test file keeps its helpers in a namespace named after the file (not an
# anonymous one), so files compiled together never see each other's helpers.
# -DTARNEL_UNITY_TESTS=OFF builds each test file on its own (to check that a
# file includes what it uses).
option(TARNEL_UNITY_TESTS "Build the test programs as unity builds" ON)
set(TARNEL_UNITY_BATCH 8 CACHE STRING "Test files compiled together in a unity build")

# A test's lambdas handed to a header's template are reported as "internal
# linkage used in a header" once the test file is itself an included file.
function(tarnel_unity_warnings target)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# The targets defined in DIR and below.
function(_tarnel_targets_below dir out)
  get_property(_t DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s ${_subs})
    _tarnel_targets_below(${_s} _more)
    list(APPEND _t ${_more})
  endforeach()
  set(${out} ${_t} PARENT_SCOPE)
endfunction()

# tarnel_unity_tests(): called once all targets exist; every test program
# built from test code (see tarnel_test_code) becomes a unity build.
function(tarnel_unity_tests)
  if(NOT TARNEL_UNITY_TESTS)
    return()
  endif()
  _tarnel_targets_below(${PROJECT_SOURCE_DIR} _targets)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    get_target_property(_test ${_t} TARNEL_TEST_CODE)
    if(_type STREQUAL "EXECUTABLE" AND _test)
      set_target_properties(${_t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNEL_UNITY_BATCH})
      tarnel_unity_warnings(${_t})
    endif()
  endforeach()
endfunction()
