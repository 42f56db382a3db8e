#!/usr/bin/env bash
# Builds the Debian packages with CPack, runs lintian on them (no error may be
# left), checks what each holds, unpacks them into a scratch root (dpkg -x,
# nothing is installed on this system) and runs what is in them there: the
# daemon, the sample service and the client in a private socket folder, and
# the client with the implementation loaded into itself.
#   BUILD_DIR   build folder (default: build-package-check)
#   JOBS        parallel jobs (default: 4)
#   KEEP=1      keep the scratch folder (packages and root) and say where it is
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-package-check}
JOBS=${JOBS:-4}

work=$(mktemp -d "${TMPDIR:-/tmp}/qbd-package-check.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "check-package: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }
fail() { echo "check-package: $*" >&2; exit 1; }
# Runs "$@" until it succeeds, at most 10 s.
wait_for() {
  local i
  for i in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

step "build and package (cpack -G DEB)"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DQBD_BUILD_TESTS=OFF -DQBD_BUILD_BENCHMARKS=OFF \
  -DQBD_BUILD_FUZZERS=OFF -DQBD_BUILD_TOOLS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS"
# CPack says that the sample implementation library has no SONAME: it is
# loaded by its file name, never linked.
(cd "$BUILD_DIR" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
packages=(libhwrt1 libhwrt-dev libquenbright-display1 libquenbright-display-dev qbd-servicemanager
  quenbright-display-tools quenbright-display-sample quenbright-display-doc)
for p in "${packages[@]}"; do
  ls "$work"/out/"${p}"_*.deb >/dev/null 2>&1 || fail "cpack made no package $p"
done
[ "$(ls "$work"/out/*.deb | wc -l)" = ${#packages[@]} ] || { ls "$work"/out/*.deb >&2; fail "cpack made other packages"; }
deb() { ls "$work"/out/"$1"_*.deb; }
for p in "${packages[@]}"; do
  dpkg-deb --field "$(deb "$p")" Package Version Architecture Depends | paste -sd' '
done

step "lintian"
if command -v lintian >/dev/null 2>&1; then
  # Errors fail the check; warnings are shown.
  lintian --tag-display-limit 0 "$work"/out/*.deb >"$work/lintian.txt" 2>&1 || true
  grep -v 'running with root privileges' "$work/lintian.txt" || true
  ! grep -q '^E: ' "$work/lintian.txt" || fail "lintian reports errors"
  echo "lintian: no errors"
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi

step "what each package holds"
# Debian's multiarch folder (lib/<triplet>) when the prefix is /usr.
libdir=./usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$BUILD_DIR/CMakeCache.txt")
display=vendor.ovanu.hardware.quenbright_display@1.0
# package|the paths it must have, one per word
expected=(
  "libhwrt1|$libdir/libhwrt.so.1 $libdir/libhwrt.so.1.0.0"
  "libhwrt-dev|$libdir/libhwrt.so ./usr/include/hwrt/Version.h $libdir/pkgconfig/hwrt.pc
    $libdir/cmake/QuenbrightDisplay/QuenbrightDisplayConfig.cmake
    $libdir/cmake/QuenbrightDisplay/QuenbrightDisplayHwrtTargets.cmake"
  "libquenbright-display1|$libdir/$display.so.1 $libdir/$display.so.1.0.0"
  "libquenbright-display-dev|$libdir/$display.so ./usr/include/vendor/ovanu/hardware/quenbright_display/1.0/IIris.h
    $libdir/pkgconfig/quenbright-display.pc $libdir/cmake/QuenbrightDisplay/QuenbrightDisplayDisplayTargets.cmake
    ./usr/bin/qbd-gen ./usr/share/man/man1/qbd-gen.1.gz"
  "qbd-servicemanager|./usr/bin/qbd-servicemanager ./usr/share/man/man1/qbd-servicemanager.1.gz
    ./usr/lib/systemd/user/qbd-servicemanager.socket ./usr/lib/systemd/user/qbd-servicemanager.service
    ./usr/lib/systemd/system/qbd-servicemanager.service ./usr/lib/sysusers.d/qbd-servicemanager.conf
    ./usr/share/bash-completion/completions/qbd-servicemanager"
  "quenbright-display-tools|./usr/bin/qbd-iris ./usr/share/man/man1/qbd-iris.1.gz
    ./usr/share/quenbright-display/interface/IIris.txt ./usr/share/quenbright-display/check_trace.py
    ./usr/share/bash-completion/completions/qbd-iris"
  "quenbright-display-sample|./usr/bin/qbd-iris-service ./usr/share/man/man1/qbd-iris-service.1.gz
    $libdir/hw/$display-impl.so ./usr/lib/systemd/user/qbd-iris-service@.service
    ./usr/lib/systemd/system/qbd-iris-service@.service ./usr/lib/sysusers.d/qbd-iris-service.conf
    ./usr/share/bash-completion/completions/qbd-iris-service"
  "quenbright-display-doc|./usr/share/doc/quenbright-display/README.md
    ./usr/share/doc/quenbright-display/docs/settings.md ./usr/share/doc/quenbright-display/runtime/README.md"
)
for entry in "${expected[@]}"; do
  p=${entry%%|*}
  dpkg-deb --contents "$(deb "$p")" >"$work/$p.contents"
  for path in ${entry#*|} "./usr/share/doc/$p/copyright" "./usr/share/doc/$p/changelog.gz"; do
    grep -qF " $path" "$work/$p.contents" || fail "$p has no $path"
  done
  echo "$p: every expected file is there ($(wc -l <"$work/$p.contents") entries)"
done
# No file is in two packages.
sed 's/.* \.\//.\//' "$work"/*.contents | grep -v '/$' | sort | uniq -d >"$work/twice"
[ ! -s "$work/twice" ] || { cat "$work/twice" >&2; fail "files in more than one package"; }
# The library packages hold no implementation: a lookup loads one only where
# the sample package is installed.
! grep -q ' .*/hw/' "$work/libhwrt1.contents" "$work/libquenbright-display1.contents" ||
  fail "a library package holds an implementation"
# Later packages may depend on these versions or newer: "<library> <major>
# <package> (>= <version>)".
version=$(dpkg-deb --field "$(deb libhwrt1)" Version)
for entry in "libhwrt1|libhwrt" "libquenbright-display1|$display"; do
  p=${entry%%|*}
  shlibs=$(dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./shlibs) || fail "$p has no shlibs file"
  echo "$p shlibs: $shlibs"
  [ "$shlibs" = "${entry#*|} 1 $p (>= $version)" ] || fail "$p: unexpected shlibs"
  dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
    fail "$p has no ldconfig trigger"
done

step "unpack into $work/root and run from there"
for p in "${packages[@]}"; do dpkg -x "$(deb "$p")" "$work/root"; done
bin=$work/root/usr/bin
"$bin/qbd-iris" --version
for page in qbd-iris qbd-servicemanager qbd-iris-service qbd-gen; do
  text=$(man -l "$work/root/usr/share/man/man1/$page.1.gz" 2>/dev/null) || fail "the man page of $page does not render"
  for section in SYNOPSIS DESCRIPTION 'EXIT STATUS' ENVIRONMENT; do
    grep -q "^$section" <<<"$text" || fail "the man page of $page has no $section"
  done
done
grep -q '^COMMANDS' <<<"$(man -l "$work/root/usr/share/man/man1/qbd-iris.1.gz" 2>/dev/null)" ||
  fail "the man page of qbd-iris has no COMMANDS"
readelf -d "$work/root/$libdir/libhwrt.so.1.0.0" | grep 'soname: \[libhwrt.so.1\]' >/dev/null || fail "libhwrt has no versioned SONAME"
# The libraries export their API only: no standard-library template code.
for lib in libhwrt.so.1.0.0 "$display.so.1.0.0"; do
  exported=$(nm -D --defined-only -C "$work/root/$libdir/$lib" | cut -d' ' -f3-)
  stray=$(grep -c '^std::\|^__gnu_cxx::\|^void std::' <<<"$exported" || true)
  echo "$lib: $(wc -l <<<"$exported") exported symbols"
  [ "$stray" = 0 ] || fail "$lib exports $stray symbols of the standard library"
done
# Each library exports only what its installed headers declare: nothing of
# an internal namespace, every details:: name one that a header names, and
# no C symbol but the C functions of the runtime's headers.
for lib in "libhwrt.so.1.0.0|__android_log_assert atrace_begin_body atrace_end_body " \
  "$display.so.1.0.0|"; do
  file=$work/root/$libdir/${lib%%|*}
  exported=$(nm -D --defined-only -C "$file" | cut -d' ' -f3-)
  internal=$(grep -c '::internal::' <<<"$exported" || true)
  [ "$internal" = 0 ] || fail "${lib%%|*} exports $internal symbols of an internal namespace"
  for name in $(grep -o 'details::[A-Za-z_0-9]*' <<<"$exported" | sort -u); do
    grep -rw "${name#details::}" "$work/root/usr/include" >/dev/null ||
      fail "${lib%%|*} exports $name, which no installed header declares"
  done
  csyms=$(nm -D --defined-only "$file" | awk '$3 !~ /^_Z/ && $2 != "A" {sub(/@.*/, "", $3); print $3}' | sort | tr '\n' ' ')
  [ "$csyms" = "${lib#*|}" ] || fail "${lib%%|*} exports the C symbols '$csyms'"
done
echo "the libraries export no internals"

# The units, with the tools' paths pointed into the scratch root. Any word
# from systemd-analyze is a finding: it exits 0 on parse warnings. Each
# service's sandbox must rate an exposure of 3 or below.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$work/units/user" "$work/units/system" "$work/xdg"
  chmod 700 "$work/xdg"
  for bus in user system; do
    for unit in "$work"/root/usr/lib/systemd/$bus/*; do
      grep -q "^ExecStart=/usr/bin/" "$unit" || [ "${unit##*.}" != service ] ||
        fail "$unit does not run the packaged tools: $(grep ^ExecStart= "$unit")"
      sed "s|=/usr/bin/|=$bin/|" "$unit" >"$work/units/$bus/$(basename "$unit")"
    done
  done
  verdict=$(cd "$work/units/user" && XDG_RUNTIME_DIR=$work/xdg MANPATH=$work/root/usr/share/man     systemd-analyze --user verify qbd-servicemanager.socket qbd-servicemanager.service qbd-iris-service@check.service 2>&1) ||
    { echo "$verdict" >&2; fail "systemd-analyze verify failed"; }
  [ -z "$verdict" ] || { echo "$verdict" >&2; fail "systemd-analyze verify has findings"; }
  verdict=$(cd "$work/units/system" && MANPATH=$work/root/usr/share/man \
    systemd-analyze verify qbd-servicemanager.service qbd-iris-service@check.service 2>&1) ||
    { echo "$verdict" >&2; fail "systemd-analyze verify (system units) failed"; }
  [ -z "$verdict" ] || { echo "$verdict" >&2; fail "systemd-analyze verify (system units) has findings"; }
  echo "systemd-analyze verify: the three user units and the two system units pass"
  for bus in user system; do
    for unit in qbd-servicemanager.service qbd-iris-service@check.service; do
      # --threshold is in tenths (30: an exposure of 3.0). --user rates a user
      # unit as if it ran as root: User= counts against it.
      rating=$(cd "$work/units/$bus" && XDG_RUNTIME_DIR=$work/xdg \
        systemd-analyze security $([ $bus = user ] && echo --user) --offline=true --threshold=30 "$unit" 2>&1) ||
        { echo "$rating" >&2; fail "the $bus unit $unit rates an exposure above 3"; }
      echo "$bus $(tail -n1 <<<"$rating" | sed 's/^→ //')"
    done
  done
else
  echo "systemd-analyze is not installed: the units are not verified"
fi

# The unpacked tools find their libraries and the implementation relative
# to themselves; nothing of this system's /usr is used for the project.
env -u HWRT_PASSTHROUGH_PATH HWRT_SOCKET_DIR="$work/no-daemon" "$bin/qbd-iris" --passthrough default set 1 2 3

export HWRT_SOCKET_DIR=$work/sockets
mkdir -m 700 "$HWRT_SOCKET_DIR"
"$bin/qbd-servicemanager" >"$work/daemon.log" 2>&1 &
pids+=($!)
wait_for test -S "$HWRT_SOCKET_DIR/servicemanager" || { cat "$work/daemon.log" >&2; fail "the daemon did not start"; }
"$bin/qbd-iris-service" packaged >"$work/service.log" 2>&1 &
pids+=($!)
wait_for "$bin/qbd-iris" info packaged || { cat "$work/service.log" >&2; fail "the service did not come up"; }
"$bin/qbd-iris" packaged set 3 4 5
out=$("$bin/qbd-iris" --json packaged get 3)
echo "$out"
case $out in
  *'"values":[4,5]'*) ;;
  *) fail "unexpected answer from the packaged service" ;;
esac

step "socket activation: the service first, the daemon started by its connection"
if command -v systemd-socket-activate >/dev/null 2>&1; then
  export HWRT_SOCKET_DIR=$work/activated
  mkdir -m 700 "$HWRT_SOCKET_DIR"
  systemd-socket-activate -E HWRT_SOCKET_DIR -l "$HWRT_SOCKET_DIR/servicemanager" "$bin/qbd-servicemanager" \
    >"$work/activated.log" 2>&1 &
  pids+=($!)
  wait_for test -S "$HWRT_SOCKET_DIR/servicemanager" || fail "systemd-socket-activate made no socket"
  "$bin/qbd-iris-service" activated >"$work/activated-service.log" 2>&1 &
  pids+=($!)
  wait_for "$bin/qbd-iris" info activated ||
    { cat "$work/activated.log" "$work/activated-service.log" >&2; fail "no service under socket activation"; }
  "$bin/qbd-iris" activated set 1 9
else
  echo "systemd-socket-activate is not installed: skipped"
fi
echo "check-package: OK"
