#!/usr/bin/env bash
# consumers.sh BUILD_DIR SOURCE_DIR
#
# Installs BUILD_DIR into a temporary prefix, copies the two example consumers
# out of the prefix's documentation and builds them against that prefix only:
#   examples/folder-watch      find_package(Halvorn) + halvorn_add_application
#   examples/pkg-config-hello  pkg-config and a plain compiler line
# then runs them offscreen from the root folder (build tree and installed
# prefix both) and checks what they did. Nothing they build may name the
# checkout or the build tree.
set -euo pipefail
build=$(cd "$1" && pwd -P)
source=$(cd "$2" && pwd -P)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen
unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH
jobs=4

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

prefix=$work/prefix
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
(cd "$prefix" && find . -type f -o -type l | grep -v '/include/node/' | sort)
so=$(find "$prefix" -name 'libhalvorn.so.0' | head -n1)
[ -n "$so" ] || fail "no libhalvorn.so.0 in the prefix"
readelf -d "$so" | grep -q 'Library soname: \[libhalvorn.so.0\]' || fail "soname of $so"

# Ostrelle: its desktop files at their XDG places, and it starts from the
# root folder: its controller only reports the launch (before its capture
# takes standard error into the window) when share/ostrelle/MainMenu.ui loaded.
for f in share/applications/org.halvorn.Ostrelle.desktop share/icons/hicolor/scalable/apps/org.halvorn.Ostrelle.svg \
         share/metainfo/org.halvorn.Ostrelle.metainfo.xml share/ostrelle/main.js share/ostrelle/MainMenu.ui; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
grep -qx 'Exec=ostrelle' "$prefix/share/applications/org.halvorn.Ostrelle.desktop" || fail "the desktop entry does not start ostrelle"
step "installed ostrelle from /"
home=$work/home
mkdir -p "$home"
(cd / && HOME=$home XDG_CONFIG_HOME=$home/.config exec "$prefix/bin/ostrelle" >"$work/ostrelle.out" 2>"$work/ostrelle.err") &
pid=$!
pids+=("$pid")
for ((i = 0; i < 300; i++)); do
  grep -q 'applicationWillFinishLaunching' "$work/ostrelle.err" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'applicationWillFinishLaunching' "$work/ostrelle.err" || { cat "$work/ostrelle.err" >&2; fail "installed ostrelle did not launch"; }
sleep 0.5
kill -0 "$pid" 2>/dev/null || { cat "$work/ostrelle.err" >&2; fail "installed ostrelle ended by itself"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { cat "$work/ostrelle.err" >&2; fail "installed ostrelle ended with status $status"; }
if grep -q 'LoadNibNamed' "$work/ostrelle.err"; then cat "$work/ostrelle.err" >&2; fail "installed ostrelle did not load its window"; fi

# No file a consumer builds or runs may name these.
forbidden=("$source" "$build")
[ -L "$source/third_party" ] && forbidden+=("$(readlink -f "$source/third_party")")
# check_clean DIR...: no text file there names them, nor any run path. (The
# debug information of the installed binaries may name the sources.)
check_clean() {
  local dir path f
  for dir in "$@"; do
    for path in "${forbidden[@]}"; do
      if grep -rIlF "$path" "$dir" >&2; then fail "files in $dir name $path"; fi
    done
    while IFS= read -r -d '' f; do
      if head -c4 "$f" | grep -q 'ELF'; then
        for path in "${forbidden[@]}"; do
          if readelf -d "$f" | grep -E 'RPATH|RUNPATH' | grep -qF "$path"; then
            fail "the run path of $f names $path"
          fi
        done
      fi
    done < <(find "$dir" -type f -print0)
  done
}
check_clean "$prefix"

# The examples as the prefix's documentation has them, with its README.
docs=$(find "$prefix/share/doc" -name README.md -path '*Halvorn*' | head -n1)
[ -n "$docs" ] || fail "no README.md in the prefix's share/doc"
docs=$(dirname "$docs")
grep -q 'halvorn_add_application' "$docs/README.md" || fail "the installed README does not tell how to build on Halvorn"
cp -r "$docs/examples/folder-watch" "$work/folder-watch"
cp -r "$docs/examples/pkg-config-hello" "$work/hello"

step "folder-watch: configure and build against the prefix"
cmake -S "$work/folder-watch" -B "$work/folder-watch/build" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_INSTALL_PREFIX="$work/apps" >"$work/fw-configure.log" \
  || { cat "$work/fw-configure.log"; fail "folder-watch does not configure"; }
cmake --build "$work/folder-watch/build" -j"$jobs" >"$work/fw-build.log" 2>&1 \
  || { cat "$work/fw-build.log"; fail "folder-watch does not build"; }
if grep -q 'warning:' "$work/fw-build.log"; then cat "$work/fw-build.log"; fail "folder-watch builds with warnings"; fi
cmake --install "$work/folder-watch/build" >/dev/null
check_clean "$work/folder-watch/build" "$work/apps"

# wait_for FILE TEXT: waits until a line of FILE is TEXT.
wait_for() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -qxF -- "$2" "$1" && return 0
    sleep 0.1
  done
  echo "--- $1:" >&2; cat "$1" >&2
  fail "no line \"$2\" in $1"
}

# watch_test EXECUTABLE LABEL: changes in a folder show in the list; a quit
# request ends the application with status 0.
watch_test() {
  local exe=$1 label=$2 dir=$work/watched-$2 out=$work/$2.out
  mkdir "$dir"
  (cd / && exec "$exe" "$dir" >"$out" 2>"$work/$label.err") &
  local pid=$!
  pids+=("$pid")
  wait_for "$out" "Watching $dir"
  echo one >"$dir/a.txt"
  wait_for "$out" "added a.txt"
  echo two >>"$dir/a.txt"
  wait_for "$out" "changed a.txt"
  mv "$dir/a.txt" "$dir/b.txt"
  wait_for "$out" "removed a.txt"
  wait_for "$out" "added b.txt"
  rm "$dir/b.txt"
  wait_for "$out" "removed b.txt"
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/$label.err" >&2; fail "$label ended with status $status"; }
}

step "folder-watch from its build tree"
watch_test "$work/folder-watch/build/folder-watch" build-tree
step "folder-watch installed"
[ -f "$work/apps/share/folder-watch/main.js" ] && [ -f "$work/apps/share/folder-watch/FolderWatch.ui" ] \
  && [ -f "$work/apps/share/folder-watch/Info.json" ] || fail "folder-watch's resources are not installed"
watch_test "$work/apps/bin/folder-watch" installed

step "folder-watch on a folder that does not exist"
(cd / && exec "$work/apps/bin/folder-watch" "$work/missing" >"$work/missing.out" 2>"$work/missing.err") &
pid=$!
pids+=("$pid")
wait_for "$work/missing.out" "Cannot watch $work/missing: ENOENT: no such file or directory, watch '$work/missing'"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "folder-watch on a missing folder ended with status $status"

step "pkg-config-hello: a plain compiler line"
pc=$(dirname "$(find "$prefix" -name halvorn.pc | head -n1)")
export PKG_CONFIG_PATH=$pc
mkdir -p "$work/hello-app/bin" "$work/hello-app/share/hello"
# shellcheck disable=SC2046
${CXX:-g++} -std=c++17 -Wall -Wextra "$work/hello/hello.cpp" $(pkg-config --cflags --libs halvorn) \
  -Wl,-rpath,"$(pkg-config --variable=libdir halvorn)" -o "$work/hello-app/bin/hello" 2>"$work/hello-build.log" \
  || { cat "$work/hello-build.log"; fail "hello does not build"; }
if [ -s "$work/hello-build.log" ]; then cat "$work/hello-build.log"; fail "hello builds with warnings"; fi
cp "$work/hello/main.js" "$work/hello-app/share/hello/"
check_clean "$work/hello-app"
out=$(cd / && "$work/hello-app/bin/hello" two words)
expected=$(printf '%s' "two words" | sha256sum | cut -d' ' -f1)
echo "$out"
grep -qx 'V8 10\.2\..*' <<<"$out" || fail "hello printed no V8 10.2 version"
grep -qx "hello from node v18\..*, sha256 of the arguments $expected" <<<"$out" || fail "hello's script did not run as expected"
[ "$(sed -n 2,3p <<<"$out" | cut -c1-10)" = "$(printf 'launched\nhello from')" ] \
  || fail "hello's delegate was not told of the launch before main.js ran"

echo "consumers built against $prefix and ran"
