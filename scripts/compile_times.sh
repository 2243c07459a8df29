#!/bin/bash
# A compiler launcher that appends each compile's processor time to a file:
# "user_seconds system_seconds wall_seconds object" a line. On a busy machine
# the wall times in .ninja_log grow with the load; processor time much less.
#   cmake -S . -B /tmp/b -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/compile_times.sh
#   TARNEL_COMPILE_TIMES=/tmp/times.txt ninja -C /tmp/b
# (no compiler cache in between: the times are those of real compiles).
obj=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-o" ]; then obj="$a"; fi
  prev="$a"
done
exec /usr/bin/time -a -o "${TARNEL_COMPILE_TIMES:?set TARNEL_COMPILE_TIMES to the file to append to}" -f "%U %S %e $obj" "$@"
