#!/usr/bin/env bash
# Installs BUILD_DIR into WORK/stage, then builds tests/image_build with each
# generator against it: the images are packed on the first build, packed
# again when a packed file changes, a directory gains a file or the list
# changes, and left alone when nothing changed.
# usage: check_image_build.sh BUILD_DIR WORK
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/stage" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
for f in imagewright-config.cmake imagewright-config-version.cmake; do
  [ -n "$(find "$work/stage" -path "*/cmake/imagewright/$f")" ] || fail "no cmake/imagewright/$f"
done
tool="$work/stage/bin/imagewright"

# build DIR: one build; "packed" lines name the images it made.
build() {
  cmake --build "$1" >"$1/last.log" 2>&1 || { cat "$1/last.log"; fail "build in $1"; }
  grep -o 'Packing image [^ ]*' "$1/last.log" | sed 's|.*/||' | sort | tr '\n' ' ' || true
}
expect() {  # expect WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
  echo "  $1: ${2:-nothing packed}"
}
listed() { "$tool" -l "$1" | grep -v '^Creation' | cut -f2 | tr '\n' ' '; }

for generator in Ninja "Unix Makefiles"; do
  echo "$generator"
  w="$work/${generator// /_}"
  site="$w/src/site"
  # With Makefiles CMake rewrites the dependency file and keeps only the
  # escaping of spaces; the plain Makefile below reads "$" and "#" names.
  special='a #1 $x.txt'
  [ "$generator" = Ninja ] || special='a 1.txt'
  mkdir -p "$site/sub dir"
  echo one >"$site/index.html"
  echo two >"$site/sub dir/$special"
  echo skip >"$site/x.tmp"
  printf '/index.html\n' >"$w/src/files.txt"
  cmake -S "$here" -B "$w/build" -G "$generator" -DCMAKE_PREFIX_PATH="$work/stage" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DSITE_DIR="$site" >"$w/configure.log" 2>&1 ||
    { cat "$w/configure.log"; fail "configure"; }
  expect "first build" "$(build "$w/build")" "listed.img site.img "
  [ "$(listed "$w/build/site.img")" = "/index.html /sub dir /sub dir/$special " ] ||
    fail "site.img holds: $(listed "$w/build/site.img")"
  expect "nothing changed" "$(build "$w/build")" ""
  echo three >"$site/sub dir/$special"
  expect "packed file changed" "$(build "$w/build")" "site.img "
  [ "$("$tool" --cat "/sub dir/$special" "$w/build/site.img")" = three ] || fail "old content"
  echo new >"$site/sub dir/new.txt"
  expect "file added" "$(build "$w/build")" "site.img "
  listed "$w/build/site.img" | grep -q '/sub dir/new.txt' || fail "new file not packed"
  expect "nothing changed" "$(build "$w/build")" ""
  printf '/index.html\n/sub dir/new.txt\n' >"$w/src/files.txt"
  expect "list changed" "$(build "$w/build")" "listed.img "
  echo four >"$site/index.html"
  expect "listed file changed" "$(build "$w/build")" "listed.img site.img "
done
echo "plain Makefile with -include of the dependency file"
m="$work/make"
mkdir -p "$m/www/sub dir"
echo one >"$m/www/sub dir/a #1 \$x.txt"
printf 'www.img:\n\t$(IMAGEWRIGHT) -c www -s 128K -q --depfile $@.d $@\n-include www.img.d\n' \
  >"$m/Makefile"
up_to_date() { make -s -q -C "$m" IMAGEWRIGHT="$tool" && echo yes || echo no; }
make -s -C "$m" IMAGEWRIGHT="$tool" || fail "make"
expect "make, nothing changed" "$(up_to_date)" yes
echo two >"$m/www/sub dir/a #1 \$x.txt"
expect "make, '\$' and '#' file changed" "$(up_to_date)" no
make -s -C "$m" IMAGEWRIGHT="$tool" || fail "make"
echo new >"$m/www/sub dir/new"
expect "make, file added" "$(up_to_date)" no
make -s -C "$m" IMAGEWRIGHT="$tool" || fail "make"
expect "make, nothing changed" "$(up_to_date)" yes
echo "image builds ok"
