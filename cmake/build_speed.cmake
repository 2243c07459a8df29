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
# A unit must not take much longer than the others, or it alone holds up the
# end of a parallel build; yet every unit pays again for the shared headers
# and templates, so there should be as few as that allows. A test file's
# weight is its measured compile time, kept in cmake/unity_test_weights.txt
# (scripts/unity_test_weights.py writes it from a cold build's .ninja_log;
# compile times differ by up to five times per byte between files, so size
# alone is a poor guide); a file not in the table is weighed by its size at
# its program's rate. Each program gets the fewest units that keep every unit
# under TARNEL_UNITY_TEST_SECONDS and TARNEL_UNITY_TEST_FILES files, its files
# kept in their order (neighbours share most headers) and shared out evenly by
# weight. A file over the bound alone is a unit of its own: split it.
# The table holds each unit's processor seconds (user and system time of the
# compiler alone, measured with three compiles at a time), shared out by size.
# Every unit pays a large fixed part again (an application test file alone
# takes up to about 17 s of headers and shared templates, the libraries'
# 4-15 s), so smaller units cost more in all, and a unit that is split comes
# out heavier than its files' share of the old one. That fixed part weighs
# most in a cold build's processor time: two units of the application's tests
# (43 and 46 processor-s apart) took 56 s as one, two of the base library's
# (37 and 38 s) 47 s, two more (51 and 47 s) 66 s. The bound is therefore
# several times what the wall time of an 8-core build alone would ask for: a
# 2-core machine, the smallest a build must fit, is held up by the processor
# time, not by its last unit. What holds it lower is memory: a unit of the
# application's tests takes 2.1-2.5 GB at this bound (as much as the largest
# library units), and two compile at once on such a machine. The file count
# only keeps a unit of many small files from growing without end. Raising the
# bound from 110 s to 200 s took the base library's and the core library's
# tests from two units each to one and the application's from three to two:
# 111 processor-s against 124 s (base) and 113 s against 133 s (core), both
# builds side by side with three compiles each, and 148 s against 180 s (the
# application's, its five compiles at once).
set(TARNEL_UNITY_TEST_SECONDS 200 CACHE STRING "Compile seconds of test code in one unity unit")
set(TARNEL_UNITY_TEST_FILES 64 CACHE STRING "Test files compiled together in a unity unit at most")

# The libraries' own files likewise: each of them reads 140-220k lines of
# headers (the standard library, Asio, the JSON library) and compiles, at full
# optimisation, its own copy of every inline function it uses from them. A few
# neighbouring files share that work. Files that define file-local helpers of
# the same name (an anonymous namespace's, a `static` one, the log target
# constants) cannot share a unit: cmake/unity_groups.py puts each file into a
# group with no such clash, when CMake runs. A group stays small enough that
# touching one file rebuilds only a few of its neighbours.
# An edit that gives a file a helper named like one of its group's (a
# "redefinition" error in a build/unity/*.cxx) is settled by running CMake
# again (`cmake build`), which groups the files anew.
# -DTARNEL_UNITY_LIBRARIES=OFF builds each file alone.
# A group is bounded by its estimated compile time too, so that no unit holds
# up the end of a build: each file's time compiled alone is kept in
# cmake/unity_library_weights.txt (scripts/unity_library_weights.py writes it
# from a build with these unity builds off); a unit is estimated at its
# files' times, each less TARNEL_UNITY_LIBRARY_SHARED (the headers and
# templates the files share), and that part once. A heavy file thus gets few
# neighbours or none, and light ones are gathered up to the file count.
# Measured on a busy machine, the files of one unit shared between nothing
# (files of different folders) and about 10 s each; files of one folder
# often more (their copies of the coroutine runtime's and the JSON layer's
# templates): two units of the command files, 28 and 38 processor-s apart,
# took 41 s as one. In a cold build that sharing is most of what the
# libraries' units cost again, so the bounds let files gather: a unit of
# unrelated files may come out up to half again over the bound, which costs
# the end of a wide build a little wall time and no processor time. The
# names that clash keep units apart too: a name clashes only within its own
# namespace and those around it, and each file names its log target after
# itself, which took the libraries from 53 units to 37. The table holds processor seconds
# measured on a busy machine, and so does the bound; an idle machine
# compiles in about the same time or less. Raising the bound from 40 s and
# 8 files to 70 s and 14 files took the libraries to 25 units and a cold
# build's compiles from 1,920 to 1,670 processor-s (both builds side by side);
# the largest unit then takes 2.2 GB of memory. A header's namespace alias
# must not take a name some namespace of the same scope has
# (`commands::session`): files that include both cannot share a unit.
option(TARNEL_UNITY_LIBRARIES "Build the libraries as unity builds" ON)
set(TARNEL_UNITY_LIBRARY_BATCH 14 CACHE STRING "Library files compiled together in a unity build at most")
set(TARNEL_UNITY_LIBRARY_SECONDS 70 CACHE STRING "Estimated compile seconds of one library unity unit at most")
set(TARNEL_UNITY_LIBRARY_SHARED 10 CACHE STRING "Compile seconds a library file shares with the others of its unit")

# A test's lambdas handed to a header's template are reported as "internal
# linkage used in a header" once the test file is itself an included file.
function(tarnel_unity_warnings target)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# tarnel_unity_partition(<out> <bound> <batch> <weight>...): a unit number
# for each of the weights, taken in order: the fewest units k such that no
# unit of more than one file weighs over <bound> or holds over <batch> files,
# weight i going to unit floor((weight before it + half its own) * k / total)
# so that the units come out about even. Units are numbered in order; a
# number may be skipped.
function(tarnel_unity_partition out bound batch)
  set(_weights ${ARGN})
  list(LENGTH _weights _n)
  if(_n EQUAL 0)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(_total 0)
  foreach(_w ${_weights})
    math(EXPR _total "${_total} + ${_w}")
  endforeach()
  math(EXPR _k "(${_total} + ${bound} - 1) / ${bound}")
  math(EXPR _k_files "(${_n} + ${batch} - 1) / ${batch}")
  if(_k LESS _k_files)
    set(_k ${_k_files})
  endif()
  if(_k LESS 1)
    set(_k 1)
  endif()
  math(EXPR _total2 "${_total} * 2 + 1")
  while(_k LESS_EQUAL _n)
    set(_groups)
    set(_before 0)
    set(_ok TRUE)
    set(_prev -1)
    foreach(_w ${_weights})
      math(EXPR _g "(${_before} * 2 + ${_w}) * ${_k} / ${_total2}")
      list(APPEND _groups ${_g})
      if(NOT _g EQUAL _prev)
        set(_sum 0)
        set(_count 0)
        set(_prev ${_g})
      endif()
      math(EXPR _sum "${_sum} + ${_w}")
      math(EXPR _count "${_count} + 1")
      if(_count GREATER 1 AND (_sum GREATER bound OR _count GREATER batch))
        set(_ok FALSE)
      endif()
      math(EXPR _before "${_before} + ${_w}")
    endforeach()
    if(_ok)
      set(${out} ${_groups} PARENT_SCOPE)
      return()
    endif()
    math(EXPR _k "${_k} + 1")
  endwhile()
  # No even sharing fits: every file a unit of its own.
  math(EXPR _last "${_n} - 1")
  set(_groups)
  foreach(_i RANGE ${_last})
    list(APPEND _groups ${_i})
  endforeach()
  set(${out} ${_groups} PARENT_SCOPE)
endfunction()

# The measured weights, in milliseconds, by path below the source folder.
function(_tarnel_unity_test_weights)
  set(_table ${PROJECT_SOURCE_DIR}/cmake/unity_test_weights.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_table})
  file(STRINGS ${_table} _lines REGEX "^[^#].* [0-9]+$")
  # All measured files together give the rate of a program with none.
  set(_ms 0)
  set(_bytes 0)
  foreach(_l ${_lines})
    string(REGEX MATCH "^(.*) ([0-9]+)$" _m "${_l}")
    set_property(GLOBAL PROPERTY _tarnel_weight_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
      file(SIZE ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1} _size)
      math(EXPR _ms "${_ms} + ${CMAKE_MATCH_2}")
      math(EXPR _bytes "${_bytes} + ${_size}")
    endif()
  endforeach()
  if(_bytes EQUAL 0)
    set(_ms 1)
    set(_bytes 4)
  endif()
  set_property(GLOBAL PROPERTY _tarnel_weight_rate ${_ms} ${_bytes})
endfunction()

# tarnel_unity_tests(<target>): the test program's files (those that may join
# a unit) in the fewest units that stay under the bounds above.
function(tarnel_unity_tests target)
  _tarnel_unity_candidates(${target} _files)
  list(LENGTH _files _n)
  if(_n EQUAL 0)
    return()
  endif()
  get_property(_loaded GLOBAL PROPERTY _tarnel_weights_loaded)
  if(NOT _loaded)
    _tarnel_unity_test_weights()
    set_property(GLOBAL PROPERTY _tarnel_weights_loaded ON)
  endif()
  # The measured files give the program's milliseconds per byte.
  set(_known_ms 0)
  set(_known_bytes 0)
  set(_i 0)
  foreach(_f ${_files})
    file(SIZE ${_f} _size_${_i})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_f})
    get_property(_w_${_i} GLOBAL PROPERTY _tarnel_weight_${_rel})
    if(NOT "${_w_${_i}}" STREQUAL "")
      math(EXPR _known_ms "${_known_ms} + ${_w_${_i}}")
      math(EXPR _known_bytes "${_known_bytes} + ${_size_${_i}}")
    endif()
    math(EXPR _i "${_i} + 1")
  endforeach()
  if(_known_bytes EQUAL 0)
    get_property(_rate GLOBAL PROPERTY _tarnel_weight_rate)
    list(GET _rate 0 _known_ms)
    list(GET _rate 1 _known_bytes)
  endif()
  set(_total 0)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE ${_last})
    if("${_w_${_i}}" STREQUAL "")
      math(EXPR _w_${_i} "${_size_${_i}} * ${_known_ms} / ${_known_bytes}")
    endif()
    math(EXPR _total "${_total} + ${_w_${_i}}")
  endforeach()
  set(_weights)
  foreach(_i RANGE ${_last})
    list(APPEND _weights ${_w_${_i}})
  endforeach()
  math(EXPR _bound "${TARNEL_UNITY_TEST_SECONDS} * 1000")
  tarnel_unity_partition(_groups ${_bound} ${TARNEL_UNITY_TEST_FILES} ${_weights})
  tarnel_unity_units(${target} "${_files}" "${_groups}")
endfunction()

# tarnel_unity_units(<target> <files> <groups> [<stem>]): each group of the
# target's files becomes one source, build/unity/<stem>_<group>.cxx (the stem
# is the target's name unless given), that includes
# them by paths relative to itself, and the files leave the target's own
# list. (CMake's own unity sources include by absolute path, so their text
# differs from clone to clone; these read the same in every clone, which lets
# the compiler cache find a compile another clone made without running the
# preprocessor first: see CCACHE_DEPEND in the Makefile.) A unit is written
# only when its text changes, so a new configure rebuilds nothing by itself.
function(tarnel_unity_units target files groups)
  set(_stem ${target})
  if(ARGC GREATER 3)
    set(_stem ${ARGV3})
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/unity)
  set(_names)
  foreach(_f _g IN ZIP_LISTS files groups)
    if(NOT DEFINED _text_${_g})
      set(_text_${_g} "/* generated: files of ${target} compiled as one unit */\n")
      list(APPEND _names ${_g})
    endif()
    file(RELATIVE_PATH _rel ${_dir} ${_f})
    string(APPEND _text_${_g} "#include \"${_rel}\"\n")
  endforeach()
  set(_units)
  foreach(_g ${_names})
    set(_unit ${_dir}/${_stem}_${_g}.cxx)
    file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text_${_g}}" @ONLY)
    list(APPEND _units ${_unit})
  endforeach()
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_sdir ${target} SOURCE_DIR)
  set(_kept)
  foreach(_s ${_srcs})
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${_sdir} OUTPUT_VARIABLE _abs)
    if(NOT _abs IN_LIST files)
      list(APPEND _kept ${_s})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${_kept} ${_units})
  tarnel_unity_warnings(${target})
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

# The C++ files of a library that may join a unity group (generated files and
# files marked SKIP_UNITY_BUILD_INCLUSION stay on their own), as absolute paths.
function(_tarnel_unity_candidates target out)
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
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# The libraries become unity builds of the groups cmake/unity_groups.py makes
# of their files. Every library's files go to one run of the script, and its
# answer is kept in the build folder under a key made of the script, its
# bounds, the weights table and every file's name and contents: a re-configure over unchanged
# sources starts no interpreter at all, and an edit (one that adds a clash
# too) is grouped anew.
function(_tarnel_unity_libraries)
  set(_list "")
  set(_weights ${PROJECT_SOURCE_DIR}/cmake/unity_library_weights.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_weights})
  math(EXPR _bound "${TARNEL_UNITY_LIBRARY_SECONDS} * 1000")
  math(EXPR _shared "${TARNEL_UNITY_LIBRARY_SHARED} * 1000")
  set(_key "batch ${TARNEL_UNITY_LIBRARY_BATCH} bound ${_bound} shared ${_shared}\n")
  file(SHA256 ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py _h)
  string(APPEND _key "script ${_h}\n")
  file(SHA256 ${_weights} _h)
  string(APPEND _key "weights ${_h}\n")
  set(_targets)
  set(_count 0)
  foreach(_t ${ARGN})
    _tarnel_unity_candidates(${_t} _files)
    if(NOT _files)
      continue()
    endif()
    list(APPEND _targets ${_t})
    set(_files_${_t} ${_files})
    foreach(_f ${_files})
      file(SHA256 ${_f} _h)
      math(EXPR _count "${_count} + 1")
      string(APPEND _list "${_t}\t${_f}\n")
      string(APPEND _key "${_t} ${_f} ${_h}\n")
    endforeach()
  endforeach()
  if(NOT _targets)
    return()
  endif()
  string(SHA256 _key "${_key}")
  set(_cache ${CMAKE_BINARY_DIR}/CMakeFiles/tarnel_unity_groups.txt)
  # A kept answer counts only when whole: its key and one group per file.
  set(_stored_key "")
  set(_stored_count 0)
  if(EXISTS ${_cache})
    file(STRINGS ${_cache} _groups)
    list(POP_FRONT _groups _stored_key)
    list(LENGTH _groups _stored_count)
  endif()
  if(NOT _stored_key STREQUAL _key OR NOT _stored_count EQUAL _count)
    set(_in ${CMAKE_BINARY_DIR}/CMakeFiles/tarnel_unity_files.txt)
    file(WRITE ${_in} "${_list}")
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py ${TARNEL_UNITY_LIBRARY_BATCH} --list ${_in}
              --weights ${_weights} --root ${PROJECT_SOURCE_DIR} --bound ${_bound} --shared ${_shared}
      OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cmake/unity_groups.py failed")
    endif()
    string(REGEX REPLACE "\n$" "" _out "${_out}")
    string(REPLACE "\n" ";" _groups "${_out}")
    string(REPLACE ";" "\n" _text "${_key};${_groups}")
    file(WRITE ${_cache} "${_text}\n")
  endif()
  foreach(_t ${_targets})
    set(_mine)
    foreach(_f ${_files_${_t}})
      list(POP_FRONT _groups _g)
      list(APPEND _mine ${_g})
    endforeach()
    # A program's groups are named apart from the test units it may have.
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      tarnel_unity_units(${_t} "${_files_${_t}}" "${_mine}")
    else()
      tarnel_unity_units(${_t} "${_files_${_t}}" "${_mine}" ${_t}_sources)
    endif()
  endforeach()
endfunction()

# tarnel_unity_builds(): called once all targets exist; every test program
# built from test code (see tarnel_test_code) and every C++ static library
# becomes a unity build. A target marked TARNEL_NO_UNITY (generated sources
# whose file-level names collide) stays file by file. A program that compiles
# library sources once more on its own (the sanitizer builds) is marked
# TARNEL_UNITY_GROUPED: its files are grouped as a library's are, so that
# they too pay for their headers and templates once per unit, not per file.
function(tarnel_unity_builds)
  _tarnel_targets_below(${PROJECT_SOURCE_DIR} _targets)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    get_target_property(_test ${_t} TARNEL_TEST_CODE)
    get_target_property(_skip ${_t} TARNEL_NO_UNITY)
    get_target_property(_grouped ${_t} TARNEL_UNITY_GROUPED)
    if(_skip)
      continue()
    endif()
    if(_type STREQUAL "EXECUTABLE" AND _test)
      if(TARNEL_UNITY_TESTS)
        tarnel_unity_tests(${_t})
      endif()
    elseif((_type STREQUAL "STATIC_LIBRARY" OR _grouped) AND TARNEL_UNITY_LIBRARIES)
      list(APPEND _libraries ${_t})
    endif()
  endforeach()
  _tarnel_unity_libraries(${_libraries})
endfunction()
