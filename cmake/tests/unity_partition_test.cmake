# The test programs' unity partition: run with `cmake -P`.
include(${CMAKE_CURRENT_LIST_DIR}/../build_speed.cmake)

set(_failures 0)
function(check name expected bound batch)
  tarnel_unity_partition(_got ${bound} ${batch} ${ARGN})
  if(NOT "${_got}" STREQUAL "${expected}")
    message(SEND_ERROR "${name}: expected [${expected}], got [${_got}]")
  endif()
endfunction()

# Light files share one unit.
check(light "0;0;0;0" 100 8 10 20 30 5)
# The file count bounds a unit too.
check(batch "0;0;1;1" 1000 2 1 1 1 1)
# Two units of about even weight rather than a full one and a small one.
check(even "0;0;1;1" 100 8 40 40 40 40)
# A file over the bound is a unit of its own; its neighbours are not added.
check(heavy "0;1;2" 100 8 30 250 30)
# No file joins a unit it would take over the bound, even when units must
# be uneven.
check(uneven "0;1;1;2" 100 8 90 20 60 95)
check(empty "" 100 8)
check(zero "0;0" 100 8 0 0)

# Whatever the weights: order kept, and every unit of more than one file
# within both bounds.
string(RANDOM LENGTH 6 ALPHABET 0123456789 _seed)
string(RANDOM LENGTH 1 ALPHABET 0 RANDOM_SEED ${_seed} _ignore)
foreach(_round RANGE 40)
  set(_weights)
  string(RANDOM LENGTH 2 ALPHABET 123456789 _n)
  foreach(_i RANGE ${_n})
    string(RANDOM LENGTH 3 ALPHABET 0123456789 _w)
    math(EXPR _w "${_w}")
    list(APPEND _weights ${_w})
  endforeach()
  tarnel_unity_partition(_got 1500 5 ${_weights})
  list(LENGTH _weights _len)
  list(LENGTH _got _glen)
  if(NOT _len EQUAL _glen)
    message(SEND_ERROR "seed ${_seed}: ${_glen} units for ${_len} weights")
  endif()
  set(_prev -1)
  math(EXPR _last "${_len} - 1")
  foreach(_i RANGE ${_last})
    list(GET _got ${_i} _g)
    list(GET _weights ${_i} _w)
    if(_g LESS _prev)
      message(SEND_ERROR "seed ${_seed}: order not kept in [${_got}]")
    endif()
    if(NOT _g EQUAL _prev)
      set(_sum_${_g} 0)
      set(_count_${_g} 0)
    endif()
    math(EXPR _sum_${_g} "${_sum_${_g}} + ${_w}")
    math(EXPR _count_${_g} "${_count_${_g}} + 1")
    if(_count_${_g} GREATER 1 AND (_sum_${_g} GREATER 1500 OR _count_${_g} GREATER 5))
      message(SEND_ERROR "seed ${_seed}: unit ${_g} out of bounds for [${_weights}] -> [${_got}]")
    endif()
    set(_prev ${_g})
  endforeach()
endforeach()
