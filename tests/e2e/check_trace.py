#!/usr/bin/env python3
"""Checks JSON trace files written with HWRT_TRACE_FILE.

Each file must parse as a Chrome / Perfetto JSON trace: an array of events, or
an object with "traceEvents". A file written by a process that was killed may
lack its closing bracket; that is allowed, as the trace viewers allow it.

Then it pairs the sections across processes: a client section
"HIDL::<Interface>::<method>::client" in one process encloses in time the
server section of the same method in another process. The check passes when
at least one such pair exists (and, with --method, one for each method
named), and prints what it found.

It also checks what a viewer needs to show the calls:
- metadata: every process is named (a "process_name" event) and every thread
  that has events is named ("thread_name") before its first other event;
- flows: a flow start ("s") lies inside a section of its thread, a flow end
  ("f", bound to its enclosing section) inside one of its thread; every flow
  that has both ends joins a client section to the server section of the
  same interface and method in another process, and at least one does (one
  per --method);
- arguments: the two ends of a joined call agree on the code and the request
  and reply sizes, and the server's caller_pid is the client's pid.

With --merge OUT it also writes every event of the files into one trace file,
so that one load in a viewer shows all the processes side by side; OUT is
made as the runtime makes trace files (0600, never through a symbolic link).

usage: check_trace.py [--method NAME]... [--merge OUT] [--quiet] FILE...
exit status: 0 passed, 1 a file does not parse or no pair was found, 2 usage.
"""
import argparse
import errno
import json
import os
import stat
import sys


def load_events(path):
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")  # invalid UTF-8 is a broken file
    stripped = text.rstrip()
    candidates = [text]
    body = stripped.rstrip(",").rstrip()
    if body.startswith("["):
        candidates.append(body + "]")
    elif body.startswith("{"):
        candidates += [body + "]}", body + "}"]
    last_error = None
    for candidate in candidates:
        try:
            data = json.loads(candidate)
        except ValueError as e:
            last_error = e
            continue
        if isinstance(data, dict):
            data = data.get("traceEvents", [])
        if not isinstance(data, list):
            raise ValueError("%s: neither an event array nor an object with traceEvents" % path)
        return data
    raise ValueError("%s: not JSON: %s" % (path, last_error))


def sections(events, path):
    """(name, pid, tid, start, end, args) of every complete section; args
    merges those of its two ends, as viewers do."""
    out = []
    stacks = {}
    for e in events:
        if not isinstance(e, dict):
            continue
        ph = e.get("ph")
        key = (e.get("pid"), e.get("tid"))
        try:
            if ph == "X":
                ts = float(e["ts"])
                out.append((e.get("name", ""), key[0], key[1], ts, ts + float(e.get("dur", 0)),
                            dict(e.get("args") or {})))
            elif ph == "B":
                float(e["ts"])
                stacks.setdefault(key, []).append(e)
            elif ph == "E":
                end = float(e["ts"])
                stack = stacks.get(key)
                if stack:
                    b = stack.pop()
                    args = dict(b.get("args") or {})
                    args.update(e.get("args") or {})
                    out.append((b.get("name", ""), key[0], key[1], float(b["ts"]), end, args))
        except (KeyError, TypeError, ValueError):
            raise ValueError("%s: an event without a numeric ts: %r" % (path, e))
    return out


def metadata_faults(events, path):
    """What a viewer would show unnamed: a process without process_name, a
    thread whose events come before its thread_name."""
    faults = []
    named_pids = set()
    named_threads = set()
    reported = set()
    for e in events:
        if not isinstance(e, dict):
            continue
        key = (e.get("pid"), e.get("tid"))
        if e.get("ph") == "M":
            name = (e.get("args") or {}).get("name")
            if e.get("name") == "process_name" and name:
                named_pids.add(key[0])
            elif e.get("name") == "thread_name" and name:
                named_threads.add(key)
            continue
        if key not in named_threads and key not in reported:
            faults.append("%s: thread %s of process %s has events before its name" % (path, key[1], key[0]))
            reported.add(key)
    pids = set(e.get("pid") for e in events if isinstance(e, dict) and e.get("ph") != "M")
    for pid in sorted(p for p in pids - named_pids if p is not None):
        faults.append("%s: process %s has no process_name" % (path, pid))
    return faults


def innermost(sections_by_thread, pid, tid, ts):
    """The innermost section of the thread that lies around ts, or None."""
    best = None
    for s in sections_by_thread.get((pid, tid), []):
        if s[3] <= ts <= s[4] and (best is None or s[3] >= best[3]):
            best = s
    return best


def join_flows(events, all_sections):
    """(joined, faults): joined holds (client section, server section) for
    every flow whose start and end were both found; faults what is wrong."""
    by_thread = {}
    for s in all_sections:
        by_thread.setdefault((s[1], s[2]), []).append(s)
    starts, ends, faults = {}, {}, []
    for e in events:
        if not isinstance(e, dict) or e.get("ph") not in ("s", "f"):
            continue
        try:
            ts = float(e["ts"])
        except (KeyError, TypeError, ValueError):
            faults.append("a flow event without a numeric ts: %r" % (e,))
            continue
        where = innermost(by_thread, e.get("pid"), e.get("tid"), ts)
        key = (e.get("cat"), e.get("name"), e.get("id"))
        if where is None:
            faults.append("a flow %s at %.3f us in process %s lies in no section" % (e["ph"], ts, e.get("pid")))
        elif e["ph"] == "s":
            starts[key] = where
        elif e.get("bp") != "e":
            faults.append("a flow end that binds to no section (no \"bp\":\"e\"): %r" % (e,))
        else:
            ends[key] = where
    joined = []
    for key, c in starts.items():
        s = ends.get(key)
        if s is None:
            continue
        cl, sl = split_label(c[0]), split_label(s[0])
        if cl is None or sl is None or cl[2] != "client" or sl[2] != "server" or cl[:2] != sl[:2] or c[1] == s[1]:
            faults.append("flow %s joins %s (pid %s) to %s (pid %s)" % (key[2], c[0], c[1], s[0], s[1]))
            continue
        ca, sa = c[5], s[5]
        for field in ("code", "request_bytes", "reply_bytes"):
            if field in ca and field in sa and ca[field] != sa[field]:
                faults.append("%s: the client's %s %s, the server's %s" % (c[0], field, ca[field], sa[field]))
        if "caller_pid" in sa and sa["caller_pid"] != c[1]:
            faults.append("%s: the server saw caller %s, the client is %s" % (s[0], sa["caller_pid"], c[1]))
        joined.append((c, s))
    return joined, faults


def split_label(name):
    # "HIDL::IIris::irisConfigureGet::client" -> ("IIris", "irisConfigureGet", "client")
    parts = name.split("::")
    if len(parts) == 4 and parts[0] == "HIDL":
        return parts[1], parts[2], parts[3]
    return None



def open_private(path):
    """Opens path for writing, emptied and private to this user (0600), as the
    runtime makes its trace files: a symbolic link is not followed, and an
    existing file must be a regular file of this user."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, 0o600)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EINVAL, "it is not a regular file")
        if st.st_uid != os.geteuid():
            raise OSError(errno.EPERM, "it belongs to uid %d" % st.st_uid)
        os.fchmod(fd, 0o600)
        os.ftruncate(fd, 0)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "w")
    except BaseException:
        os.close(fd)
        raise


def main():
    parser = argparse.ArgumentParser(description="Checks HWRT_TRACE_FILE trace files.")
    parser.add_argument("--method", action="append", default=[],
                        help="a method that must show a client section enclosing a server section")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--merge", metavar="OUT", help="write all events into this one trace file")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    all_sections = []
    all_events = []
    faults = []
    for path in args.files:
        try:
            events = load_events(path)
        except (OSError, ValueError, UnicodeDecodeError) as e:
            print("check_trace: %s" % e, file=sys.stderr)
            return 1
        try:
            found = sections(events, path)
        except ValueError as e:
            print("check_trace: %s" % e, file=sys.stderr)
            return 1
        if not args.quiet:
            print("%s: %d events, %d sections" % (path, len(events), len(found)))
        faults += metadata_faults(events, path)
        all_sections += found
        all_events += events
    if args.merge:
        try:
            f = open_private(args.merge)
        except OSError as e:
            why = "it is a symbolic link, which is not followed" if e.errno == errno.ELOOP else e.strerror or e
            print("check_trace: cannot write %s: %s" % (args.merge, why), file=sys.stderr)
            return 1
        with f:
            f.write("[\n" + ",\n".join(json.dumps(e, separators=(",", ":")) for e in all_events) + "\n]\n")

    clients = []
    servers = []
    passthrough = 0
    for s in all_sections:
        label = split_label(s[0])
        if label is None:
            continue
        if label[2] == "client":
            clients.append((label[0], label[1], s))
        elif label[2] == "server":
            servers.append((label[0], label[1], s))
        elif label[2] == "passthrough":
            passthrough += 1

    enclosed = {}
    for iface, method, c in clients:
        for siface, smethod, s in servers:
            if (iface, method) == (siface, smethod) and c[1] != s[1] and c[3] <= s[3] and s[4] <= c[4]:
                enclosed.setdefault(iface + "::" + method, []).append((c, s))
                break

    if not args.quiet:
        print("client sections: %d, server sections: %d, passthrough sections: %d"
              % (len(clients), len(servers), passthrough))
        for name in sorted(enclosed):
            c, s = enclosed[name][0]
            print("  %s: %d client section(s) enclose a server section in another process"
                  " (e.g. client pid %s %.1f..%.1f us around server pid %s %.1f..%.1f us)"
                  % (name, len(enclosed[name]), c[1], c[3], c[4], s[1], s[3], s[4]))

    if not args.quiet:
        named = set((e.get("pid"), (e.get("args") or {}).get("name")) for e in all_events
                    if isinstance(e, dict) and e.get("ph") == "M" and e.get("name") == "process_name")
        threads = set((e.get("pid"), e.get("tid")) for e in all_events
                      if isinstance(e, dict) and e.get("ph") == "M" and e.get("name") == "thread_name")
        print("named: %d processes (%s), %d threads"
              % (len(named), ", ".join(sorted(set(n for _, n in named if n))), len(threads)))
    joined, flow_faults = join_flows(all_events, all_sections)
    faults += flow_faults
    flowed = {}
    for c, s in joined:
        label = split_label(c[0])
        flowed.setdefault(label[0] + "::" + label[1], []).append((c, s))
    if not args.quiet:
        print("flows joining a client section to its server section: %d" % len(joined))
        for name in sorted(flowed):
            c, s = flowed[name][0]
            print("  %s: %d (e.g. %s)" % (name, len(flowed[name]),
                                          ", ".join("%s %s" % kv for kv in sorted(c[5].items()))))

    for fault in faults:
        print("check_trace: %s" % fault, file=sys.stderr)
    if not enclosed:
        print("check_trace: no client section encloses a server section of another process", file=sys.stderr)
        return 1
    missing = [m for m in args.method if not any(k.endswith("::" + m) for k in enclosed)]
    if missing:
        print("check_trace: no enclosing client/server pair for: %s" % ", ".join(missing), file=sys.stderr)
        return 1
    if not joined:
        print("check_trace: no flow joins a client section to a server section", file=sys.stderr)
        return 1
    missing = [m for m in args.method if not any(k.endswith("::" + m) for k in flowed)]
    if missing:
        print("check_trace: no flow from a client section to its server section for: %s" % ", ".join(missing),
              file=sys.stderr)
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
