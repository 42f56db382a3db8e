#!/usr/bin/env bash
# Runs every shell snippet of README.md and docs/*.md that is marked as
# runnable (a block that opens with ```sh runnable), so that the docs stay
# true. Each snippet runs on its own in a fresh bash with `set -euo pipefail`,
# in a scratch folder, with the built tools first on PATH and a private socket
# folder (HWRT_SOCKET_DIR) that nothing else uses; every process it leaves
# running is stopped. A snippet fails the check when it exits non-zero or
# runs longer than SNIPPET_SECONDS.
#   BUILD_DIR        build folder with bin/ (default: build; built when missing)
#   SNIPPET_SECONDS  time limit per snippet (default: 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BUILD_DIR=${BUILD_DIR:-build}
SNIPPET_SECONDS=${SNIPPET_SECONDS:-60}

bin=$root/$BUILD_DIR/bin
if [ ! -x "$bin/qbd-iris" ]; then
  cmake -S . -B "$BUILD_DIR" >/dev/null
  cmake --build "$BUILD_DIR" -j"${JOBS:-4}" --target qbd-servicemanager qbd-iris-service qbd-iris quenbright_display_impl
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qbd-docs-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Writes each runnable block to $work/snippet-N.sh with a first line naming
# where it comes from.
count=0
for doc in README.md docs/*.md; do
  awk -v doc="$doc" -v out="$work/snippet" -v start="$count" '
    /^```sh runnable[ \t]*$/ { n++; file = out "-" (start + n) ".sh"; printf "# %s:%d\n", doc, NR > file; inside = 1; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
    END { print n + 0 > (out ".count") }' "$doc"
  count=$((count + $(cat "$work/snippet.count")))
done

failed=0
for ((i = 1; i <= count; i++)); do
  snippet=$work/snippet-$i.sh
  where=$(head -n1 "$snippet" | cut -c3-)
  dir=$work/run-$i
  mkdir -p "$dir/sockets"
  chmod 700 "$dir/sockets"
  # Its own session (and so process group, whose id it writes down), so
  # that whatever it starts and leaves running can be stopped as a group.
  rc=0
  (cd "$dir" && PATH="$bin:$PATH" HWRT_SOCKET_DIR="$dir/sockets" \
    timeout --kill-after=5 "$SNIPPET_SECONDS" setsid bash -c 'echo $$ >group; exec bash -euo pipefail "$0"' \
    "$snippet" >"$dir/out" 2>&1) || rc=$?
  if [ -s "$dir/group" ]; then kill -TERM -- "-$(cat "$dir/group")" 2>/dev/null || true; fi
  if [ "$rc" = 0 ]; then
    echo "ok    $where"
  else
    failed=$((failed + 1))
    echo "FAIL  $where (exit $rc)"
    sed 's/^/      /' "$dir/out"
  fi
done
echo "check-docs: $count runnable snippets, $failed failed"
[ "$failed" = 0 ]
