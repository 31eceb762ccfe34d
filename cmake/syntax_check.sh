#!/bin/sh
# Compiler launcher of the targets that are only checked, not built: the
# command it is given carries -fsyntax-only, so the compiler parses the source
# and instantiates its templates but writes no code. An empty object file is
# left where the command names one, so the build tool sees the step done and
# repeats it only when the source or a header it reads changes.
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
"$@" || exit $?
[ -z "$out" ] || : > "$out"
