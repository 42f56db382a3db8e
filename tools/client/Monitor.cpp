// qbd-iris monitor <instance>|--all: attaches to the control socket of the
// service's process (or of every process in the socket folder) and prints a
// line per call record as it arrives.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <hwrt/Observe.h>
#include <hwrt/ServiceManager.h>
#include <hwrt/Transport.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

#include "CallDecoder.h"
#include "Cli.h"
#include "ControlClient.h"
#include "Record.h"
#include "Observe.h"

namespace qbd {
namespace cli {

namespace {

using ::android::sp;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
namespace observe = ::android::hardware::observe;

// A record is never larger than this (header, descriptor, two cut images).
constexpr size_t kMaxRecord = sizeof(observe::CallRecordHeader) + 4096 + 2 * observe::kMaxRecordImage;
// Serves both as the poll timeout and as the shortest time between two scans of the socket folder,
// so with --all a new process is noticed within about half a second even when no stream is active.
constexpr auto kRescan = std::chrono::milliseconds(500);

// The pid of the process that registered IIris/instance; 0 when none did
// (*code then says why).
pid_t servicePid(bool json, const std::string& instance, int* code) {
    // Writes *code only on failure, after the failure has been reported; a caller that gets 0
    // should return that code and print nothing more.
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr || !sm->isRemote()) {
        *code = reportFailure(
            json, kExitNoService, "no-manager",
            "no qbd-servicemanager answers at " + ::android::hardware::transport::serviceManagerSocketPath());
        return 0;
    }
    // Stays 0 unless an entry matches both name and descriptor, so a failed call and a missing
    // registration end in the same check below.
    pid_t pid = 0;
    auto ret = sm->debugDump([&](const std::vector<IServiceManager::Entry>& entries) {
        for (const auto& e : entries)
            if (e.name == instance && e.descriptor == IIris::descriptor) pid = e.pid;
    });
    if (!ret.isOk() || pid <= 0) {
        *code = reportFailure(
            json, kExitNoService, "no-service",
            "no service " + std::string(IIris::descriptor) + "/" + printable(instance) + " is registered");
        return 0;
    }
    return pid;
}

// One attached process. Between reads, pending keeps the bytes of a record that has not fully
// arrived; ended() closes the fd.
struct Stream {
    pid_t pid;
    int fd;
    std::string pending;
};

// Holds one control stream per process and feeds their records to a single handler. It keeps
// references to the options and the handler, so both must outlive it.
class Monitor {
public:
    Monitor(const ObserveOptions& opts, const CallHandler& handler) : mOpts(opts), mHandler(handler) {}

    // Returns true without adding a stream when the pid is already attached or is this very
    // process. Repeated scans can therefore call it for every endpoint, but success does not prove
    // that a stream exists; attached() does.
    bool attach(const ControlEndpoint& e, std::string* why) {
        if (mStreams.count(e.pid) || e.pid == ::getpid()) return true;
        const int fd = openControl(e.path, "monitor", why);
        if (fd < 0) return false;
        mStreams[e.pid] = Stream{e.pid, fd, {}};
        return true;
    }

    size_t attached() const { return mStreams.size(); }

    void announce(const std::string& what) {
        std::string pids;
        std::vector<int64_t> pidList;
        for (const auto& s : mStreams) {
            // The map is ordered by pid, so the list comes out ascending, such as 7,12, in both
            // output forms.
            pids += (pids.empty() ? "" : ",") + std::to_string(s.first);
            pidList.push_back(s.first);
        }
        if (mOpts.json) {
            std::printf("%s\n", Record()
                                    .add("event", "monitoring")
                                    .add("target", what)
                                    .addNumbers("pids", pidList)
                                    .format(true)
                                    .c_str());
        } else {
            std::printf("monitoring %s (pid %s); Ctrl-C stops\n", what.c_str(), pids.c_str());
        }
        // Output to a pipe is block-buffered, so without the flush a reader would not see this
        // line until much later.
        std::fflush(stdout);
    }

    // Prints records until the count is reached (true) or every stream has
    // ended (false). With --all, new processes are attached as they come.
    bool run() {
        auto lastScan = std::chrono::steady_clock::now();
        for (;;) {
            // With --all an empty set is no end: poll with no descriptors just sleeps until its
            // timeout, and the next scan may attach something.
            if (mStreams.empty() && !mOpts.all) return false;
            // Rebuilt each round because ended() and attach() change the map. fds[i] and pids[i]
            // belong together, and the loop below looks streams up by pid, so erasing one does not
            // disturb the others.
            std::vector<pollfd> fds;
            std::vector<pid_t> pids;
            for (const auto& s : mStreams) {
                fds.push_back({s.second.fd, POLLIN, 0});
                pids.push_back(s.first);
            }
            ::poll(fds.data(), fds.size(), int(kRescan.count()));
            for (size_t i = 0; i < fds.size(); ++i) {
                // Hang-up and error bits arrive even though only POLLIN was asked for, so a closed
                // peer also reaches readFrom, whose read then ends the stream.
                if (!fds[i].revents) continue;
                if (!readFrom(mStreams[pids[i]])) {
                    ended(pids[i]);
                    continue;
                }
                // Tested after each stream, so the remaining ready streams print nothing once the
                // limit is reached.
                if (mOpts.count && mPrinted >= mOpts.count) return true;
            }
            // Busy streams make poll return early, so the clock sets the pace: with a record every
            // 10 ms the loop turns about 100 times a second but scans only about twice.
            if (mOpts.all && std::chrono::steady_clock::now() - lastScan >= kRescan) {
                lastScan = std::chrono::steady_clock::now();
                // The reason is dropped here. A process that could not be attached is not in the
                // map and is tried again at the next scan.
                std::string why;
                for (const ControlEndpoint& e : controlEndpoints()) attach(e, &why);
            }
        }
    }

private:
    // Does one read and handles every complete record in pending, each a u32 size in host byte
    // order followed by that many bytes. False means the stream is of no further use: end of file,
    // a read error, an oversized record or one that does not decode.
    bool readFrom(Stream& s) {
        char buf[65536];
        const ssize_t n = ::read(s.fd, buf, sizeof(buf));
        if (n <= 0) return false;
        s.pending.append(buf, size_t(n));
        size_t at = 0;
        // at is the start of the next unread record. If pending holds 4+100 bytes and then 4+30 of
        // a 50-byte record, the first is handled, at becomes 104 and 34 bytes stay for the next
        // read.
        while (s.pending.size() - at >= 4) {
            uint32_t size;
            // A record can start at any offset, so the size is copied out and not read through a
            // cast pointer.
            std::memcpy(&size, s.pending.data() + at, 4);
            // Tested before waiting for the body; otherwise a bogus size would let pending grow
            // while the loop waited for bytes that never come.
            if (size > kMaxRecord) return false;  // not a record stream
            if (s.pending.size() - at - 4 < size) break;
            DecodedCall call;
            if (!mDecoder.decode(reinterpret_cast<const uint8_t*>(s.pending.data() + at + 4), size, &call))
                return false;
            at += 4 + size;
            // Stops in the middle of a buffer: with --count 3 and five records in one read, the
            // fourth is decoded but never reaches the handler.
            if (mOpts.count && mPrinted >= mOpts.count) break;
            // at has already moved past the record, so its body starts at at - size. Only records
            // the handler accepts count towards the limit.
            if (mHandler(call, reinterpret_cast<const uint8_t*>(s.pending.data() + at - size), size)) ++mPrinted;
        }
        s.pending.erase(0, at);
        return true;
    }

    // End of file looks the same whether the process exited or closed this connection, hence the
    // two readings in the text line. A Stream reference for this pid is dangling afterwards.
    void ended(pid_t pid) {
        ::close(mStreams[pid].fd);
        mStreams.erase(pid);
        if (mOpts.json)
            std::printf("%s\n", Record().add("event", "ended").add("pid", int64_t(pid)).format(true).c_str());
        else
            std::printf("process %d ended (or cut this monitor off)\n", static_cast<int>(pid));
        std::fflush(stdout);
    }

    const ObserveOptions& mOpts;
    const CallHandler& mHandler;
    CallDecoder mDecoder;
    std::map<pid_t, Stream> mStreams;
    // Counts over all streams together, so --count with --all limits the total and not each
    // process.
    long long mPrinted = 0;
};

}  // namespace

bool matchesFilters(const ObserveOptions& opts, const DecodedCall& call) {
    if (opts.callerPid >= 0 && call.header.callerPid != opts.callerPid) return false;
    if (opts.callerUid >= 0 && call.header.callerUid != opts.callerUid) return false;
    return opts.method.empty() || opts.method == call.method || opts.method == call.interface + "." + call.method;
}

int followCalls(const ObserveOptions& opts, const CallHandler& handler) {
    // A call the filters leave out is not shown and does not count.
    const CallHandler filtered = [&opts, &handler](const DecodedCall& call, const uint8_t* record, size_t size) {
        return matchesFilters(opts, call) && handler(call, record, size);
    };
    Monitor monitor(opts, filtered);
    std::string what = "every process";
    if (!opts.all) {
        const std::string& instance = opts.words[0];
        int code = kExitOk;
        const pid_t pid = servicePid(opts.json, instance, &code);
        if (pid == 0) return code;
        what = "IIris/" + printable(instance);
        std::string why = "it has no control socket in " + ::android::hardware::transport::socketDir();
        for (const ControlEndpoint& e : controlEndpointsOf(pid))
            if (monitor.attach(e, &why)) break;
        if (monitor.attached() == 0)
            return reportFailure(opts.json, kExitFailure, "cannot-monitor",
                                 "cannot monitor process " + std::to_string(pid) + ": " + why);
    } else {
        std::string why;
        for (const ControlEndpoint& e : controlEndpoints()) monitor.attach(e, &why);
    }
    monitor.announce(what);
    if (monitor.run()) return kExitOk;
    return opts.all ? kExitOk : kExitDead;
}

int runMonitor(const ObserveOptions& opts) {
    // The handler lives until followCalls returns, which covers the reference that Monitor keeps.
    // It returns true for every record, so each printed line counts.
    return followCalls(opts, [&opts](const DecodedCall& call, const uint8_t*, size_t) {
        std::printf("%s\n", (opts.json ? CallDecoder::json(call) : CallDecoder::text(call)).c_str());
        std::fflush(stdout);
        return true;
    });
}

}  // namespace cli
}  // namespace qbd
