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

With --merge OUT it also writes every event of the files into one trace file,
so that one load in a viewer shows all the processes side by side.

usage: check_trace.py [--method NAME]... [--merge OUT] [--quiet] FILE...
exit status: 0 passed, 1 a file does not parse or no pair was found, 2 usage.
"""
import argparse
import json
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
    """(name, pid, tid, start, end) of every complete section."""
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
                out.append((e.get("name", ""), key[0], key[1], ts, ts + float(e.get("dur", 0))))
            elif ph == "B":
                float(e["ts"])
                stacks.setdefault(key, []).append(e)
            elif ph == "E":
                end = float(e["ts"])
                stack = stacks.get(key)
                if stack:
                    b = stack.pop()
                    out.append((b.get("name", ""), key[0], key[1], float(b["ts"]), end))
        except (KeyError, TypeError, ValueError):
            raise ValueError("%s: an event without a numeric ts: %r" % (path, e))
    return out


def split_label(name):
    # "HIDL::IIris::irisConfigureGet::client" -> ("IIris", "irisConfigureGet", "client")
    parts = name.split("::")
    if len(parts) == 4 and parts[0] == "HIDL":
        return parts[1], parts[2], parts[3]
    return None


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
        all_sections += found
        all_events += events
    if args.merge:
        with open(args.merge, "w") as f:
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

    if not enclosed:
        print("check_trace: no client section encloses a server section of another process", file=sys.stderr)
        return 1
    missing = [m for m in args.method if not any(k.endswith("::" + m) for k in enclosed)]
    if missing:
        print("check_trace: no enclosing client/server pair for: %s" % ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
