#!/usr/bin/env bash
# Builds and runs the consumer programs (consumer.c, consumer.cpp) the ways
# another project would use the core, and checks the installed layout.
# usage:
#   check_consumers.sh install BUILD_DIR WORK   install BUILD_DIR into WORK/stage, check it
#   check_consumers.sh prefix PREFIX WORK       check an existing tree (an unpacked package)
#   check_consumers.sh subproject SOURCE WORK   the source tree as add_subdirectory/FetchContent
# CC and CXX choose the compilers of the pkg-config builds (default cc, c++).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="$1"
arg="$2"
work="$3"
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# run PROGRAM: it must exit 0 and say "ok"
run() {
  local out
  out="$("$@")" || fail "$* exited $?"
  grep -q '^ok' <<<"$out" || fail "$* printed: $out"
  echo "  $(basename "$1"): $out"
}

check_tree() {
  local p="$1"
  [ -x "$p/bin/imagewright" ] || fail "no bin/imagewright"
  [ -f "$p/share/man/man1/imagewright.1.gz" ] || [ -f "$p/share/man/man1/imagewright.1" ] ||
    fail "no share/man/man1/imagewright.1[.gz]"
  local headers
  headers="$(cd "$p/include" && find . -type f | sort)"
  [ "$headers" = "$(printf './lfs/lfs.h\n./lfs/lfs_readout.h')" ] ||
    fail "include/ holds: $headers (only lfs/lfs.h and lfs/lfs_readout.h belong there)"
  libdir="$(dirname "$(find "$p" -name lfs.pc -path '*/pkgconfig/*' | head -1)")"
  libdir="${libdir%/pkgconfig}"
  [ -d "$libdir" ] || fail "no lfs.pc"
  case "${libdir#"$p"/}" in lib | lib/*) ;; *) fail "library directory ${libdir#"$p"/} is not under lib/" ;; esac
  [ -f "$libdir/liblfs.a" ] || [ -f "$libdir/liblfs.so" ] || fail "no liblfs.a or liblfs.so in $libdir"
  for f in lfsConfig.cmake lfsConfigVersion.cmake lfsTargets.cmake; do
    [ -f "$libdir/cmake/lfs/$f" ] || fail "no $libdir/cmake/lfs/$f"
  done
  "$p/bin/imagewright" --version | grep -q '^LFS ver. v2.5.1$' || fail "installed tool's --version"
  echo "  layout: bin/imagewright, man page, include/lfs/{lfs,lfs_readout}.h, ${libdir#"$p"/}/{liblfs,cmake/lfs,pkgconfig/lfs.pc}"
}

consumers_installed() {
  local p="$1"
  export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  echo "find_package(lfs) with CMAKE_PREFIX_PATH=$p"
  cmake -S "$here" -B "$work/cmake" -DLFS_FROM=package -DCMAKE_PREFIX_PATH="$p" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "configure against $p"; }
  grep -q "^lfs_DIR:PATH=$libdir/cmake/lfs$" "$work/cmake/CMakeCache.txt" ||
    fail "find_package took $(grep '^lfs_DIR' "$work/cmake/CMakeCache.txt")"
  cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "build"; }
  run "$work/cmake/consumer_c"
  run "$work/cmake/consumer_cpp"

  echo "pkg-config --cflags --libs lfs with PKG_CONFIG_LIBDIR=$libdir/pkgconfig"
  local flags
  flags="$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs lfs)" ||
    fail "pkg-config lfs"
  [ "$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --modversion lfs)" = 2.5.1 ] ||
    fail "pkg-config --modversion lfs"
  mkdir -p "$work/pc"
  # shellcheck disable=SC2086  # the flags are words
  "${CC:-cc}" -std=c99 -pedantic -Wall -Wextra -Werror "$here/consumer.c" -o "$work/pc/consumer_c" $flags
  # shellcheck disable=SC2086
  "${CXX:-c++}" -std=c++11 -pedantic -Wall -Wextra -Werror "$here/consumer.cpp" -o "$work/pc/consumer_cpp" $flags
  run "$work/pc/consumer_c"
  run "$work/pc/consumer_cpp"
}

case "$mode" in
  install)
    cmake --install "$arg" --prefix "$work/stage" >"$work/install.log" ||
      { cat "$work/install.log"; fail "cmake --install"; }
    check_tree "$work/stage"
    consumers_installed "$work/stage"
    ;;
  prefix)
    check_tree "$arg"
    consumers_installed "$arg"
    ;;
  subproject)
    for how in add_subdirectory fetchcontent; do
      echo "$how of $arg"
      cmake -S "$here" -B "$work/$how" -DLFS_FROM=$how -DIMAGEWRIGHT_SOURCE_DIR="$arg" \
            >"$work/$how.log" 2>&1 || { cat "$work/$how.log"; fail "configure ($how)"; }
      cmake --build "$work/$how" -j4 >>"$work/$how.log" 2>&1 || { cat "$work/$how.log"; fail "build ($how)"; }
      run "$work/$how/consumer_c"
      run "$work/$how/consumer_cpp"
    done
    ;;
  *) fail "usage: check_consumers.sh install|prefix|subproject ARG WORK" ;;
esac
echo "consumers ok"
