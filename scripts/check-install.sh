#!/usr/bin/env bash
# Installs the project into a temporary prefix and builds the example project
# (examples/minimal-service) against that installed copy only: once with
# find_package(QuenbrightDisplay), once with pkg-config; and a package of its
# own from definition texts (examples/iris-1.1, find_package(... COMPONENTS
# generator)), which it runs. The prefix is moved
# after installing, so everything must find its files from where it is. When
# the installed tree has the daemon and the client, it then runs the example
# service for real against them (private socket folder) and calls it.
#   BUILD_DIR   build folder for the project (default: build-install-check)
#   JOBS        parallel jobs (default: 4)
#   KEEP=1      keep the temporary prefix and say where it is
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BUILD_DIR=${BUILD_DIR:-build-install-check}
JOBS=${JOBS:-4}

work=$(mktemp -d "${TMPDIR:-/tmp}/qbd-install-check.XXXXXX")
pids=()
cleanup() {
  local pid
  # (CONT: a process stopped by the test would not end on TERM.)
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; kill -CONT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "check-install: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }

step "build and install into $work/installed, then move it to $work/prefix"
cmake -S . -B "$BUILD_DIR" -DQBD_BUILD_TESTS=OFF -DQBD_BUILD_BENCHMARKS=OFF -DQBD_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS"
cmake --install "$BUILD_DIR" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/prefix"
prefix=$work/prefix

# The systemd units are made for the prefix installed to: they run the
# tools from there (a moved prefix is installed again, or its units edited).
for unit in "$prefix"/lib/systemd/user/*.service "$prefix"/lib/systemd/system/*.service; do
  grep -q "^ExecStart=$work/installed/bin/qbd-" "$unit" ||
    { echo "check-install: $unit does not run the tools of the prefix installed to: $(grep ^ExecStart= "$unit")" >&2; exit 1; }
done
echo "the units run the tools of the prefix installed to"

# Nothing else in the installed tree may point back into this checkout or to
# the place it was installed to: not the CMake and pkg-config files, not a
# library or a tool (a compiled-in path or an RPATH). Debug information names
# the sources it came from; that is left out of the check.
refers_back() { grep -qaF -e "$root" -e "$work/installed" "$1"; }
while IFS= read -r -d '' f; do
  case $f in "$prefix"/lib/systemd/*) continue ;; esac
  if [ "$(head -c4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    objcopy --strip-debug "$f" "$work/stripped"
    refers_back "$work/stripped" || continue
  else
    refers_back "$f" || continue
  fi
  echo "check-install: $f refers to the source, build or install tree" >&2
  exit 1
done < <(find "$prefix" -type f -print0)

# The installed pages link to each other as in the checkout: every relative
# link of README.md and docs/ leads to an installed file.
docdir=$prefix/share/doc/quenbright-display
broken=0
while IFS= read -r -d '' page; do
  for target in $(grep -o '](\([^)#:]*\)' "$page" | sed 's/^](//; s/)$//' | grep '\.md$' || true); do
    [ -f "$(dirname "$page")/$target" ] || { echo "check-install: ${page#"$docdir"/} links to $target, not installed" >&2; broken=1; }
  done
done < <(find "$docdir" -name '*.md' -print0)
[ "$broken" = 0 ] || exit 1
echo "the installed pages' links lead to installed pages"

step "example with find_package(QuenbrightDisplay)"
cmake -S examples/minimal-service -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-cmake" -j"$JOBS"

step "a package of its own from definition texts: examples/iris-1.1 (find_package(... COMPONENTS generator))"
cmake -S examples/iris-1.1 -B "$work/iris-1.1" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/iris-1.1" -j"$JOBS"
test -f "$work/iris-1.1/vendor.ovanu.hardware.quenbright_display@1.1.so"
"$work/iris-1.1/iris-1.1-demo"

step "the runtime alone: find_package(QuenbrightDisplay 1.0...<2.0 COMPONENTS hwrt), and pkg-config hwrt"
cmake -S examples/runtime-version -B "$work/version-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/version-cmake" -j"$JOBS" >/dev/null
"$work/version-cmake/hwrt-version"
pcdir=$(dirname "$(ls "$prefix"/lib*/pkgconfig/hwrt.pc)")
# shellcheck disable=SC2046 # the flags are words
${CXX:-c++} -std=c++17 -Wall -Wextra -Wpedantic -Werror examples/runtime-version/main.cpp -o "$work/hwrt-version-pc" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs hwrt) -Wl,-rpath,"$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir hwrt)"
"$work/hwrt-version-pc"

step "find_package refuses what the installed package is not"
for request in "2.0 COMPONENTS hwrt" "1.0 COMPONENTS nosuchpart"; do
  mkdir -p "$work/refused"
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(refused LANGUAGES CXX)\nfind_package(QuenbrightDisplay %s REQUIRED)\n' \
    "$request" >"$work/refused/CMakeLists.txt"
  if cmake -S "$work/refused" -B "$work/refused/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
    echo "check-install: find_package(QuenbrightDisplay $request) was accepted" >&2
    exit 1
  fi
  rm -rf "$work/refused"
  echo "refused: find_package(QuenbrightDisplay $request)"
done

step "example with pkg-config quenbright-display"
pcdir=$(dirname "$(ls "$prefix"/lib*/pkgconfig/quenbright-display.pc)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs quenbright-display)
libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir quenbright-display)
mkdir -p "$work/example-pc"
# shellcheck disable=SC2086 # the flags are words
${CXX:-c++} -std=c++17 -Wall -Wextra -Wpedantic -Werror examples/minimal-service/main.cpp -o "$work/example-pc/minimal-iris-service" \
  $flags -Wl,-rpath,"$libdir"

bin=$prefix/bin
if [ ! -x "$bin/qbd-servicemanager" ] || [ ! -x "$bin/qbd-iris" ]; then
  echo "check-install: daemon or client not installed (tools off?); built the example only"
  echo "check-install: OK"
  exit 0
fi

step "the installed client loads the installed implementation library (passthrough, no search path set)"
env -u HWRT_PASSTHROUGH_PATH HWRT_SOCKET_DIR="$work/no-daemon" "$bin/qbd-iris" --passthrough default set 1 2 3

step "run the example service against the installed daemon and client"
export HWRT_SOCKET_DIR=$work/sockets
mkdir -p "$HWRT_SOCKET_DIR"
chmod 700 "$HWRT_SOCKET_DIR"
"$bin/qbd-servicemanager" >"$work/daemon.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$HWRT_SOCKET_DIR/servicemanager" ] && break; sleep 0.1; done
[ -S "$HWRT_SOCKET_DIR/servicemanager" ] || { cat "$work/daemon.log" >&2; echo "check-install: daemon did not start" >&2; exit 1; }

for example in "$work/example-cmake/minimal-iris-service" "$work/example-pc/minimal-iris-service"; do
  instance=minimal-$RANDOM
  "$example" "$instance" >"$work/example.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  up=0
  for _ in $(seq 100); do
    if "$bin/qbd-iris" info "$instance" >/dev/null 2>&1; then up=1; break; fi
    sleep 0.1
  done
  [ "$up" = 1 ] || { cat "$work/example.log" >&2; echo "check-install: $example did not come up" >&2; exit 1; }
  "$bin/qbd-iris" "$instance" set 7 1 2 3
  # A client stopped inside its callback holds none of the service's binder
  # threads (the example has two): calls go on being answered at once.
  "$bin/qbd-iris" --json watch "$instance" >"$work/watch.log" 2>&1 &
  watcher=$!
  pids+=("$watcher")
  for _ in $(seq 100); do grep -q '"deathNotices":true' "$work/watch.log" && break; sleep 0.1; done
  grep -q '"deathNotices":true' "$work/watch.log" || { cat "$work/watch.log" >&2; echo "check-install: watch did not start" >&2; exit 1; }
  kill -STOP "$watcher"
  for value in 1 2 3 4; do
    timeout 10 "$bin/qbd-iris" "$instance" set 8 "$value" >/dev/null ||
      { echo "check-install: $example stopped answering while a client's callback was stopped" >&2; exit 1; }
  done
  kill -CONT "$watcher"
  kill "$watcher"
  wait "$watcher" 2>/dev/null || true
  # The installed client describes it from the installed definitions.
  "$bin/qbd-iris" describe "$instance" | grep ' panelReadWrite(bool flag1' >/dev/null ||
    { echo "check-install: describe did not find the installed definitions" >&2; exit 1; }
  # The installed bash completion offers the registered instance and the methods.
  completions=$(PATH="$bin:$PATH" bash -c '
    source "$1"
    COMP_WORDS=(qbd-iris ""); COMP_CWORD=1; _qbd_iris; echo "${COMPREPLY[*]}"
    COMP_WORDS=(qbd-iris "$2" pa); COMP_CWORD=2; _qbd_iris; echo "${COMPREPLY[*]}"' \
    _ "$prefix/share/bash-completion/completions/qbd-iris" "$instance")
  case $completions in
    *"$instance"*panel*) ;;
    *) echo "check-install: the completion offered: $completions" >&2; exit 1 ;;
  esac
  out=$("$bin/qbd-iris" --json "$instance" get 7)
  echo "$out"
  case $out in
    *'"values":[1,2,3]'*) ;;
    *) echo "check-install: unexpected answer from $example" >&2; exit 1 ;;
  esac
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
echo "check-install: OK"
