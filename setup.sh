#!/usr/bin/env bash
# Sets up a Debian machine for copybench and copysweep, and runs them:
#
#   ./setup.sh run    build both programs, then run copybench
#   ./setup.sh test   run every test: the Linux build, the sanitizer build and
#                     the Windows build under Wine
#
# Each first installs the Debian packages it needs that are missing, with
# apt-get: as root directly, else through sudo (which may ask for your
# password), and only when something is missing.  `test` also adds a deb-src
# entry where there is none: the Windows build fetches Google Benchmark's
# source package.  .ci/run is `./setup.sh test`.
#
# `test` runs all three builds' tests even when one fails, and ends in exit
# status 0 only when every part was built and tested; a workflow that failed,
# or a part that could not be built or tested, is named in its last lines
# (the latter with what it needs).
set -euo pipefail
cd "$(dirname "$0")"

say() { echo "setup.sh: $*" >&2; }
has() { command -v "$1" >/dev/null 2>&1; }

usage="usage: ./setup.sh run|test"
[ $# -eq 1 ] || { say "$usage"; exit 2; }
what=$1
case $what in run|test) ;; *) say "$what: not run or test ($usage)"; exit 2 ;; esac

# Each package with its test of being there.
missing=()
need() {  # need PACKAGE TEST...
  local package=$1
  shift
  "$@" >/dev/null 2>&1 || missing+=("$package")
}
# Building both programs (the tests' tools are part of every build).
need cmake has cmake
need make has make
need g++ has g++
need python3 has python3
need libgtest-dev test -f /usr/include/gtest/gtest.h
need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
need python3-matplotlib /usr/bin/python3 -c "import matplotlib"
if [ "$what" = test ]; then
  need binutils has objdump
  need valgrind test -f /usr/include/valgrind/memcheck.h -a -x /usr/bin/valgrind
  # The Windows build: GoogleTest's sources, MinGW-w64 and Wine.
  need googletest test -d /usr/src/googletest
  need g++-mingw-w64-x86-64 has x86_64-w64-mingw32-g++-posix
  need wine64 sh -c 'test -x /usr/lib/wine/wine64 || command -v wine64'
  # The HTML report's test in a real browser (headless Chromium).
  need chromium sh -c 'command -v chromium || command -v chromium-browser'
fi
# Each package once (valgrind's two tests name one).
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

# Google Benchmark for the Windows build comes from Debian's source package:
# a deb-src entry for the suites of the deb entries, when there is none.
deb_src=
if [ "$what" = test ] && has apt-get &&
   ! grep -rqs '^\(Types:.*deb-src\|deb-src \)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  deb_src=1
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif has sudo; then
    sudo "$@"
  else
    say "installing needs root, and there is no sudo: run this as root"
    exit 1
  fi
}

if [ ${#missing[@]} -gt 0 ] || [ -n "$deb_src" ]; then
  if ! has apt-get; then
    say "missing: ${missing[*]} (Debian's names): install them and run this again"
    exit 1
  fi
  [ "$(id -u)" -eq 0 ] || say "installing with sudo: ${missing[*]}${deb_src:+ and a deb-src entry}"
  if [ -n "$deb_src" ]; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: *deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        as_root tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
        as_root tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    say "added a deb-src entry for Google Benchmark's source (the Windows build)"
  fi
  start=$(date +%s)
  apt=(apt-get -o DPkg::Lock::Timeout=600)
  as_root "${apt[@]}" update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends \
      "${missing[@]}"
    say "installed ${missing[*]} in $(( $(date +%s) - start )) s"
  fi
fi
# A Windows build configured before MinGW-w64 was here cached no compiler and
# no flags: configure it anew (its Google Benchmark, once built, is kept).
if [[ " ${missing[*]} " == *" g++-mingw-w64-x86-64 "* ]] && [ -f build-windows/CMakeCache.txt ]; then
  rm -rf build-windows/CMakeCache.txt build-windows/CMakeFiles
  say "build-windows configured anew: it was configured without MinGW-w64"
fi

if [ "$what" = run ]; then
  cmake --preset default
  cmake --build --preset default
  exec ./build/copybench
fi

# Every test: about seven minutes on two cores.  After each build's tests,
# the tests it skipped, each with the reason its output gives.
skipped() {  # skipped BUILD_DIRECTORY
  local log=$1/Testing/Temporary
  [ -s "$log/LastTestsDisabled.log" ] || return 0
  while IFS=: read -r _ name || [ -n "${name:-}" ]; do
    reason=$(awk -v test="$name" '
      $0 ~ "Testing: " test "$" { inside = 1 }
      inside && /^skipped: / { sub(/^skipped: /, ""); print; exit }
      inside && /^<end of output>/ { exit }' "$log/LastTest.log")
    say "skipped $name: ${reason:-its output gives no reason}"
  done <"$log/LastTestsDisabled.log"
}
failed=()
for preset in default sanitize windows; do
  cmake --workflow --preset $preset || failed+=("$preset")
  if [ $preset = default ]; then skipped build; else skipped build-$preset; fi
done

# What a build leaves out without failing: each part with how to get it.
untested=()
[ -x build/copysweep ] || untested+=("copysweep (libbenchmark-dev)")
[ -x build-windows/copysweep.exe ] ||
  untested+=("copysweep.exe (it needs Google Benchmark's Debian source package: a deb-src entry, then apt-get update; the windows configure's warning says what failed)")
has valgrind || untested+=("the copy routines under memcheck (valgrind)")
has chromium || has chromium-browser || untested+=("the HTML report in a browser (chromium)")
[ ${#failed[@]} -eq 0 ] || say "failed workflows: ${failed[*]} (their output above says where)"
[ ${#untested[@]} -eq 0 ] || say "not tested: $(IFS=';'; echo "${untested[*]}" | sed 's/;/; /g')"
[ ${#failed[@]} -eq 0 ] && [ ${#untested[@]} -eq 0 ] || exit 1
say "every part built and tested"
