#!/usr/bin/env bash
# scripts/start against a cmake that answers as the real one does when the
# binary is up to date, when it builds, and when the build fails: silent in the
# first case, the build's progress shown in the second, no start in the third.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/build/release" "$work/bin"
cp "$src/scripts/start" "$work/tree/scripts/start"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/bootstrap"
printf '#!/bin/sh\necho "dorbin ran"\n' >"$work/tree/build/release/dorbin"
# Configuring says nothing here; building prints $BUILD_OUT and exits $BUILD_STATUS.
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
[ "$1" = --build ] || exit 0
printf '%b' "$BUILD_OUT"
[ -z "${BUILD_ERR:-}" ] || printf '%b' "$BUILD_ERR" >&2
exit "${BUILD_STATUS:-0}"
STUB
chmod +x "$work/tree/scripts/bootstrap" "$work/tree/build/release/dorbin" "$work/bin/cmake"

failed=0
# run LABEL CACHE BUILD_OUT BUILD_ERR BUILD_STATUS WANT_STATUS WANT_OUT WANT_ERR
run() {
  local label=$1
  rm -f "$work/tree/build/release/CMakeCache.txt"
  [ "$2" = cached ] && : >"$work/tree/build/release/CMakeCache.txt"
  local status=0
  (cd "$work" && PATH="$work/bin:$PATH" BUILD_OUT=$3 BUILD_ERR=$4 BUILD_STATUS=$5 \
    bash "$work/tree/scripts/start" >"$work/out" 2>"$work/err") || status=$?
  printf '%b' "$7" >"$work/want-out"
  printf '%b' "$8" >"$work/want-err"
  if [ "$status" -ne "$6" ] || ! cmp -s "$work/out" "$work/want-out" || ! cmp -s "$work/err" "$work/want-err"; then
    echo "FAILED: $label (status $status, want $6)"
    echo "  standard output:"; sed 's/^/    /' "$work/out"
    echo "  standard error:"; sed 's/^/    /' "$work/err"
    echo "  wanted on standard error:"; sed 's/^/    /' "$work/want-err"
    failed=1
  fi
}

b=$work/tree/build/release
up_to_date='[ 81%] Built target dorbin_core\n[100%] Built target dorbin\n'
building='[  9%] Building CXX object CMakeFiles/dorbin_core.dir/src/text.cpp.o\n[ 18%] Linking CXX static library libdorbin_core.a\n[ 81%] Built target dorbin_core\n[ 90%] Linking CXX executable dorbin\n[100%] Built target dorbin\n'
shown="building dorbin in $b\n[  9%] Building CXX object CMakeFiles/dorbin_core.dir/src/text.cpp.o\n[ 18%] Linking CXX static library libdorbin_core.a\n[ 90%] Linking CXX executable dorbin\n"

run "up to date" cached "$up_to_date" "" 0 0 'dorbin ran\n' ''
run "up to date, ninja" cached 'ninja: no work to do.\n' "" 0 0 'dorbin ran\n' ''
run "up to date, from make -w" cached "make[1]: Entering directory '$b'\\n$up_to_date""make[1]: Leaving directory '$b'\\n" "" 0 0 'dorbin ran\n' ''
run "builds" cached "$building" "" 0 0 'dorbin ran\n' "$shown"
run "first configure" none "$up_to_date" "" 0 0 'dorbin ran\n' "configuring the release build in $b\n"
run "build fails" cached '' 'src/text.cpp:1:1: error: expected declaration\n' 2 2 '' \
  'src/text.cpp:1:1: error: expected declaration\n'
exit $failed
