#!/usr/bin/env bash
# The demo, in one go on a fresh clone: builds what it needs, then starts the
# service manager daemon and the sample IIris service in a private socket
# folder, calls every method with the qbd-iris client, shows a callback
# arriving in a watching client, stops the service and shows the watcher
# being told of its death, and leaves trace files (Perfetto / Chrome JSON)
# of the client and the service behind.
#
#   BUILD_DIR       build folder (default: build)
#   JOBS            parallel build jobs (default: 4)
#   DEMO_TRACE_DIR  where the trace files go (default: $BUILD_DIR/demo-traces)
#   DEMO_NO_BUILD=1 use the binaries already in $BUILD_DIR/bin
#
# Every process it starts is stopped when it ends, also on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-4}

if [ -t 1 ]; then bold=$'\e[1m'; dim=$'\e[2m'; off=$'\e[0m'; else bold=; dim=; off=; fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$off"; }
note() { printf '%s%s%s\n' "$dim" "$*" "$off"; }

# ---- processes and cleanup -------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/qbd-demo.XXXXXX")
pids=()
cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

# Runs "$@" until it succeeds, at most 10 s.
wait_for() {
  local i
  for i in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Shows a command and its output, then its exit status when not 0.
run() {
  local shown="" arg
  for arg in "$@"; do
    [ "$arg" = iris ] && [ -z "$shown" ] && arg=qbd-iris
    case $arg in
      *[!A-Za-z0-9_./=:,@+-]* | "") arg="\"$arg\"" ;;
    esac
    shown+="${shown:+ }$arg"
  done
  printf '%s$ %s%s\n' "$bold" "$shown" "$off"
  local rc=0
  "$@" || rc=$?
  if [ "$rc" != 0 ]; then note "  (exit status $rc)"; fi
  return 0
}

# ---- build -------------------------------------------------------------------
if [ "${DEMO_NO_BUILD:-0}" != 1 ]; then
  say "Building (scripts/setup.sh, cmake, build) in $BUILD_DIR"
  scripts/setup.sh
  cmake -S . -B "$BUILD_DIR" >/dev/null
  # The tools, and the implementation library that `qbd-iris --passthrough` loads.
  cmake --build "$BUILD_DIR" -j"$JOBS" --target qbd-servicemanager qbd-iris-service qbd-iris quenbright_display_impl
fi
bin=$PWD/$BUILD_DIR/bin
for tool in qbd-servicemanager qbd-iris-service qbd-iris; do
  [ -x "$bin/$tool" ] || { echo "demo: $bin/$tool is missing; build it first" >&2; exit 1; }
done
iris() { "$bin/qbd-iris" "$@"; }
# For polling: leaves no trace file behind.
iris_quiet() { env -u HWRT_TRACE_FILE -u HWRT_TRACE_TAGS "$bin/qbd-iris" "$@"; }

trace_dir=${DEMO_TRACE_DIR:-$PWD/$BUILD_DIR/demo-traces}
mkdir -p "$trace_dir"
rm -f "$trace_dir"/trace-*.json "$trace_dir"/demo-all-processes.json

# Everything below talks through sockets in this private folder only.
export HWRT_SOCKET_DIR=$work/sockets
mkdir -m 700 "$HWRT_SOCKET_DIR"
# The service and the clients write their trace sections (HAL category,
# 0x800) to one JSON file per process.
export HWRT_TRACE_FILE=$trace_dir/trace-%p.json
export HWRT_TRACE_TAGS=0x800

instance=demo

# ---- start -------------------------------------------------------------------
say "Starting the service manager daemon (socket folder $HWRT_SOCKET_DIR)"
env -u HWRT_TRACE_FILE -u HWRT_TRACE_TAGS "$bin/qbd-servicemanager" >"$work/daemon.log" 2>&1 &
pids+=($!)
if ! wait_for test -S "$HWRT_SOCKET_DIR/servicemanager"; then
  cat "$work/daemon.log" >&2
  echo "demo: the daemon did not start" >&2
  exit 1
fi
note "qbd-servicemanager is running (pid ${pids[-1]})"

say "Starting the sample service: qbd-iris-service $instance"
"$bin/qbd-iris-service" "$instance" >"$work/service.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
registered() { iris_quiet --json list 2>/dev/null | grep "\"name\":\"$instance\"" >/dev/null; }
if ! wait_for registered; then
  cat "$work/service.log" >&2
  echo "demo: the service did not register" >&2
  exit 1
fi
sed 's/^/  [service] /' "$work/service.log"

say "What is registered, and what the service says about itself"
run iris list
run iris info "$instance"
note "The methods and their types, from the interface definitions whose digests the service reports:"
run iris describe "$instance"

say "Settings: irisConfigureSet stores values per type, irisConfigureGet reads them"
run iris "$instance" set 1 10 20 30
run iris "$instance" get 1
run iris --json "$instance" get 1
note "A type that holds nothing: the service answers result 1 (not found), qbd-iris exits with 5."
run iris "$instance" get 99

say "The panel: panelReadWrite writes and reads a simulated register space"
run iris "$instance" panel write --readback 0 0x10 0xde 0xad 0xbe 0xef
run iris "$instance" panel read 0 0x10 4
note "A range past the end of a bank is refused (result 2, out of range):"
run iris "$instance" panel read 0 0xff 4

say "Batches: irisConfigureBatch applies \"T=V,V;T=V\" (type 0 applies, 1 only validates)"
run iris "$instance" batch 1 "2=5,6;3=7"
run iris "$instance" batch 0 "2=5,6;3=7"
run iris "$instance" get 2
run iris "$instance" batch 0 "4=1;oops"

say "In-process: --passthrough loads the implementation library into qbd-iris itself"
run iris --passthrough default set 1 7
run iris --passthrough info default
note "That was a private copy in the client's process (\"in this process\"); its calls are traced as ::passthrough sections."

say "Callbacks: registerCallback and registerCallback2 hand the service a callback"
run iris "$instance" register
run iris "$instance" register 42
note "Those callbacks lived in qbd-iris processes that have ended; the service drops them on their death notices."

say "A watching client: qbd-iris watch --no-follow $instance, in the background (without --no-follow it waits for the service to come back)"
"$bin/qbd-iris" watch --no-follow "$instance" >"$work/watch.out" 2>&1 &
watch_pid=$!
pids+=("$watch_pid")
if ! wait_for grep -q 'event="registered"' "$work/watch.out"; then
  cat "$work/watch.out" >&2
  echo "demo: the watcher did not register" >&2
  exit 1
fi
sed 's/^/  [watch] /' "$work/watch.out"
run iris "$instance" set 5 1 2 3
wait_for grep -q onFeatureChanged "$work/watch.out" || true
note "The watcher printed:"
sed 's/^/  [watch] /' "$work/watch.out"

say "Stopping the service (SIGTERM); the watcher gets the death notice"
kill -TERM "$service_pid"
wait "$service_pid" 2>/dev/null && note "qbd-iris-service exited with status 0" ||
  note "qbd-iris-service exited with status $?"
sed 's/^/  [service] /' "$work/service.log" | tail -n 1
watch_rc=0
if wait_for grep -q serviceDied "$work/watch.out"; then
  wait "$watch_pid" || watch_rc=$?
else
  kill -TERM "$watch_pid" 2>/dev/null || true
  wait "$watch_pid" || watch_rc=$?
fi
sed 's/^/  [watch] /' "$work/watch.out"
note "qbd-iris watch exited with status $watch_rc (4: the service died)"

note "Once the service manager has dropped the dead service, a call finds no such service (exit 3):"
gone() { local rc=0; iris_quiet "$instance" get 1 >/dev/null 2>&1 || rc=$?; [ "$rc" = 3 ]; }
wait_for gone || true
run iris "$instance" get 1

# ---- traces ------------------------------------------------------------------
say "Trace files"
# Stop the daemon too, so that every file is complete.
for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()
shopt -s nullglob
traces=("$trace_dir"/trace-*.json)
if [ ${#traces[@]} = 0 ]; then
  note "No trace files were written (is tracing built in? see docs/tracing.md)."
else
  echo "${#traces[@]} trace files, one per process; the service's is trace-$service_pid.json."
  note "Checking that they parse and that client sections enclose server sections across processes:"
  merged=$trace_dir/demo-all-processes.json
  if ! python3 tests/e2e/check_trace.py --merge "$merged" "${traces[@]}" >"$work/check.out" 2>&1; then
    cat "$work/check.out"
    note "(the trace check failed)"
  else
    grep -v ' events, ' "$work/check.out"
  fi
  echo
  echo "The files are in: $trace_dir"
  echo "All of them merged into one: $merged"
  echo "Open that one in the Perfetto UI (\"Open trace file\") or chrome://tracing: each client section"
  echo "(HIDL::IIris::<method>::client) sits around its server section in the service's process, an arrow"
  echo "(a flow) joins the two, and each section's arguments show the call's code, sizes and status."
fi

say "Done: every process the demo started has been stopped."
