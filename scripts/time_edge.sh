#!/bin/sh
# A compiler and linker launcher that records what each build edge costs:
# appends "<wall s> <user s> <system s> <peak KB> <output>" to the file
# named by RIDOD_EDGE_TIMES (default build-edge-times.log in the working
# folder). Use it as CMAKE_CXX_COMPILER_LAUNCHER, CMAKE_C_COMPILER_LAUNCHER
# and CMAKE_CXX_LINKER_LAUNCHER; scripts/build_times.py sums the file.
# CPU seconds hold up on a loaded machine far better than the wall times of
# .ninja_log do.
out=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
done
exec /usr/bin/time -a -o "${RIDOD_EDGE_TIMES:-build-edge-times.log}" -f "%e %U %S %M $out" "$@"
