# Unity builds of the test programs and of the libraries.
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

# The libraries' own files likewise: each of them reads 140-220k lines of
# headers (the standard library, Asio, the JSON library) and compiles, at full
# optimisation, its own copy of every inline function it uses from them. A few
# neighbouring files share that work. Files that define file-local helpers of
# the same name (an anonymous namespace's, a `static` one, the log target
# constants) cannot share a unit: cmake/unity_groups.py puts each file into a
# group with no such clash, when CMake runs. A group stays small so that
# touching one file rebuilds only a few of its neighbours.
# An edit that gives a file a helper named like one of its group's (a
# "redefinition" error in a Unity/unity_*.cxx) is settled by running CMake
# again (`cmake build`), which groups the files anew.
# -DTARNEL_UNITY_LIBRARIES=OFF builds each file alone.
option(TARNEL_UNITY_LIBRARIES "Build the libraries as unity builds" ON)
set(TARNEL_UNITY_LIBRARY_BATCH 4 CACHE STRING "Library files compiled together in a unity build")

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

# A library becomes a unity build of the groups cmake/unity_groups.py makes of
# its C++ files (generated files and files marked SKIP_UNITY_BUILD_INCLUSION
# stay on their own).
function(_tarnel_unity_library target)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_files)
  foreach(_s ${_srcs})
    get_source_file_property(_gen ${_s} TARGET_DIRECTORY ${target} GENERATED)
    get_source_file_property(_skip ${_s} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(_s MATCHES "\\.cpp$" AND NOT _gen AND NOT _skip)
      cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE _abs)
      list(APPEND _files ${_abs})
    endif()
  endforeach()
  if(NOT _files)
    return()
  endif()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py ${TARNEL_UNITY_LIBRARY_BATCH} ${_files}
    OUTPUT_VARIABLE _groups RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cmake/unity_groups.py failed for ${target}")
  endif()
  string(REGEX REPLACE "\n$" "" _groups "${_groups}")
  string(REPLACE "\n" ";" _groups "${_groups}")
  foreach(_f _g IN ZIP_LISTS _files _groups)
    set_source_files_properties(${_f} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${_g})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  tarnel_unity_warnings(${target})
endfunction()

# tarnel_unity_builds(): called once all targets exist; every test program
# built from test code (see tarnel_test_code) and every C++ static library
# becomes a unity build. A target marked TARNEL_NO_UNITY (generated sources
# whose file-level names collide) stays file by file.
function(tarnel_unity_builds)
  _tarnel_targets_below(${PROJECT_SOURCE_DIR} _targets)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    get_target_property(_test ${_t} TARNEL_TEST_CODE)
    get_target_property(_skip ${_t} TARNEL_NO_UNITY)
    if(_skip)
      continue()
    endif()
    if(_type STREQUAL "EXECUTABLE" AND _test)
      if(TARNEL_UNITY_TESTS)
        set_target_properties(${_t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNEL_UNITY_BATCH})
        tarnel_unity_warnings(${_t})
      endif()
    elseif(_type STREQUAL "STATIC_LIBRARY" AND TARNEL_UNITY_LIBRARIES)
      _tarnel_unity_library(${_t})
    endif()
  endforeach()
endfunction()
