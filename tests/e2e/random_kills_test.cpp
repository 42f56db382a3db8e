// Kills at random moments, with the built tools: while two threads keep
// calling a service with qbd-iris (calls, callback registrations, lookups,
// list), the daemon, the service or a `qbd-iris watch` client is killed
// (SIGKILL) or stopped for a while (SIGSTOP, then SIGCONT) at a random
// moment. Each seed is one fixed sequence (printed; a failure names it).
//
// What must hold, whatever was hit:
//  - every qbd-iris run ends, within its deadline's reach, with one of its
//    documented exit codes (never a signal, never a hang);
//  - the processes that were not hit keep running;
//  - the service is reachable by name again soon after (a restarted daemon
//    gets its registration back from the service itself);
//  - a daemon that says it serves answers at once, and a client that
//    meets a stopped daemon or service gives up at its own deadline;
//  - the daemon forgets a killed service, and the watch hears of its death;
//  - a process that lived through the whole run holds no more descriptors
//    or threads at the end than when it was first measured.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ToolsFixture.h"
#include "runtime/TestSupport.h"

namespace {

using namespace qbd::e2e;
using std::chrono::milliseconds;

constexpr int kIterations = 8;
constexpr int kExitTimedOut = 8;  // qbd-iris: no answer within --timeout
// How long one qbd-iris run of the stream may take: its calls wait at most
// --timeout each, and a lookup that meets a stopped process gives up after
// the transport's answer time (3 s); a run past this bound is a hang.
constexpr auto kRunBound = std::chrono::seconds(12);
// A descriptor or thread more than this at the end is a leak (the counts
// are taken while nothing but the watch is connected).
constexpr int kSlack = 3;

struct Usage {
    size_t fds = 0;
    size_t threads = 0;
};

Usage usageOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {static_cast<size_t>(hwrt_test::countEntries(proc + "/fd")),
            static_cast<size_t>(hwrt_test::countEntries(proc + "/task"))};
}

// Whether the process is stopped (state T in /proc/<pid>/stat).
bool stoppedNow(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// One of the three processes that may be hit.
struct Target {
    explicit Target(const char* r, pid_t p = -1, std::string s = "") : role(r), pid(p), stem(std::move(s)) {}
    const char* role;
    pid_t pid;
    std::string stem;  // its output files
    Usage first;         // measured at its first quiet moment
    bool measured = false;
};

class RandomKills : public ToolsTest, public ::testing::WithParamInterface<unsigned> {
protected:
    // One qbd-iris run of the stream, on its own thread: its exit code, or
    // a failure when it hangs or dies by a signal.
    void streamRun(const std::vector<std::string>& args) {
        std::vector<std::string> argv{tool("qbd-iris"), "--timeout", "1s"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string stem = mDir + "/stream" + std::to_string(mStreamRuns++);
        const pid_t pid = spawn(argv, stem + ".out", stem + ".err");
        if (pid <= 0) return;
        const auto start = Clock::now();
        const int rc = waitExit(pid, kRunBound);
        if (rc == kTimedOut) {
            kill(pid, SIGKILL);
            waitExit(pid, kPatience);
        }
        std::lock_guard<std::mutex> lock(mFailuresMutex);
        const long ms = long(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
        // 1 no manager answers, 3 not registered, 4 died, 5 failed, 8 timed out.
        const bool documented = rc == 0 || rc == 1 || rc == 3 || rc == 4 || rc == 5 || rc == 8;
        if (!documented) {
            mFailures.push_back("qbd-iris " + args[0] + " " + (args.size() > 1 ? args[1] : "") + ": " +
                                (rc == kTimedOut ? "did not end" : "exit " + std::to_string(rc)) + " after " +
                                std::to_string(ms) + " ms\n" + readFile(stem + ".err"));
        }
        ::unlink((stem + ".out").c_str());
        ::unlink((stem + ".err").c_str());
    }

    void stream(unsigned seed) {
        std::mt19937 rng(seed);
        const std::vector<std::vector<std::string>> commands = {
            {"chaos", "set", "7", "1", "2"}, {"chaos", "get", "7"},   {"chaos", "register", "42"},
            {"chaos", "panel", "read", "0", "0x10", "2"},            {"list"},
            {"info", "chaos"},                                         {"chaos", "batch", "0", "7=1;8=2"}};
        while (!mStop) {
            if (mQuiet) {
                std::this_thread::sleep_for(milliseconds(10));
                continue;
            }
            ++mBusy;
            if (!mQuiet) streamRun(commands[rng() % commands.size()]);
            --mBusy;
        }
    }

    void pauseStream() {
        mQuiet = true;
        waitFor([&] { return mBusy == 0; }, kRunBound * 2);
    }

    // The service answers by name (exit 0, or 5: nothing stored yet).
    bool reachable() {
        return waitFor([&] {
            const int rc = run({"--timeout", "1s", "chaos", "get", "7"}).exitCode;
            return rc == kOk || rc == kServiceError;
        });
    }

    pid_t startDaemon(Target* t) {
        t->stem = "daemon" + std::to_string(mDaemons++);
        t->pid = startServer({tool("qbd-servicemanager")}, t->stem);
        t->measured = false;
        // Once it says it serves, it answers.
        EXPECT_TRUE(waitFor([&] { return contains(readFile(mDir + "/" + t->stem + ".out"), "serving at"); }))
            << readFile(mDir + "/" + t->stem + ".err");
        const RunResult listed = run({"--timeout", "1s", "list"});
        EXPECT_EQ(listed.exitCode, kOk) << "the daemon said it serves but does not answer:\n" << listed;
        return t->pid;
    }

    void startService(Target* t) {
        t->stem = "service" + std::to_string(mServices++);
        t->pid = startServer({tool("qbd-iris-service"), "chaos"}, t->stem);
        t->measured = false;
    }

    void startWatch(Target* t) {
        t->stem = "watch" + std::to_string(mWatches++);
        t->pid = start({tool("qbd-iris"), "watch", "chaos"}, t->stem);
        t->measured = false;
        EXPECT_TRUE(waitFor([&] { return contains(readFile(mDir + "/" + t->stem + ".out"), "\"registered\""); }))
            << "the watch did not register its callback:\n" << readFile(mDir + "/" + t->stem + ".err");
    }

    std::string watchOut(const Target& t) { return readFile(mDir + "/" + t.stem + ".out"); }

    std::atomic<bool> mStop{false};
    std::atomic<bool> mQuiet{false};
    std::atomic<int> mBusy{0};
    std::atomic<int> mStreamRuns{0};
    std::mutex mFailuresMutex;
    std::vector<std::string> mFailures;  // guarded by mFailuresMutex
    int mDaemons = 1;                     // the fixture's is daemon.*
    int mServices = 0;
    int mWatches = 0;
};

TEST_P(RandomKills, EverySurvivorServesOnAndEveryCallEnds) {
    const unsigned seed = GetParam();
    std::printf("seed %u, %d iterations\n", seed, kIterations);
    std::mt19937 rng(seed);

    Target daemon("daemon", mDaemon, "daemon");
    Target service("service");
    Target watch("watch");
    startService(&service);
    ASSERT_TRUE(reachable()) << readFile(mDir + "/" + service.stem + ".err");
    startWatch(&watch);

    std::vector<std::thread> streams;
    for (unsigned k = 0; k < 2; ++k) streams.emplace_back([this, seed, k] { stream(seed * 31 + k); });

    for (int it = 0; it < kIterations && !HasFailure(); ++it) {
        // A quiet moment: nothing but the watch is connected. Measure.
        pauseStream();
        for (Target* t : {&daemon, &service, &watch}) {
            if (!t->measured) {
                t->first = usageOf(t->pid);
                t->measured = true;
            }
        }
        mQuiet = false;

        Target* victim = std::vector<Target*>{&daemon, &service, &watch}[rng() % 3];
        const bool killIt = rng() % 2 == 0;
        std::this_thread::sleep_for(milliseconds(rng() % 400));
        std::printf("seed %u iteration %d: %s the %s (pid %d)\n", seed, it, killIt ? "SIGKILL" : "SIGSTOP", victim->role,
                    victim->pid);
        const size_t diedBefore = count(watchOut(watch), "\"serviceDied\"");
        if (killIt) {
            const pid_t old = victim->pid;
            kill(old, SIGKILL);
            EXPECT_EQ(reap(old), -SIGKILL);
            if (victim == &service) {
                // The daemon forgets it (its death notice), and the watch hears of it.
                EXPECT_TRUE(waitFor([&] {
                    return !contains(run({"--timeout", "1s", "list"}).out, "pid=" + std::to_string(old) + ",");
                })) << "the daemon still lists the killed service";
                EXPECT_TRUE(waitFor([&] { return count(watchOut(watch), "\"serviceDied\"") > diedBefore; }))
                    << "no death notice reached the watch:\n" << watchOut(watch);
            }
            std::this_thread::sleep_for(milliseconds(rng() % 200));
            if (victim == &daemon) startDaemon(&daemon);
            if (victim == &service) startService(&service);
            if (victim == &watch) startWatch(&watch);
        } else {
            // Every thread stopped, not only signalled.
            EXPECT_TRUE(hwrt_test::stopProcess(victim->pid)) << "the " << victim->role << " did not stop";
            const auto stopped = Clock::now();
            if (victim == &daemon || victim == &service) {
                // A client that starts now cannot reach the daemon, or the
                // service the daemon names: its lookup ends at its own
                // deadline, as a timeout (the service did not die).
                const RunResult probe = run({"--timeout", "1s", "chaos", "get", "7"});
                const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - stopped);
                if (stoppedNow(victim->pid)) {
                    EXPECT_EQ(probe.exitCode, kExitTimedOut) << probe;
                    EXPECT_LT(took.count(), 2500)
                        << "a lookup with --timeout 1s waited for the stopped " << victim->role;
                } else {
                    // Not this test's doing: a stray SIGCONT (another run's
                    // signal to a pid that is now the victim's).
                    std::printf("seed %u iteration %d: the %s was continued by another process\n", seed, it,
                                victim->role);
                }
            }
            std::this_thread::sleep_for(milliseconds(100 + rng() % 1400) - (Clock::now() - stopped));
            kill(victim->pid, SIGCONT);
            // Stopped is not dead: those who hold it were not told it died.
            if (victim == &service) {
                EXPECT_EQ(count(watchOut(watch), "\"serviceDied\""), diedBefore)
                    << "the watch was told that a stopped service died:\n" << watchOut(watch);
            }
        }

        for (Target* t : {&daemon, &service, &watch}) {
            EXPECT_FALSE(exited(t->pid)) << "the " << t->role << " ended after the " << victim->role << " was hit:\n"
                                         << readFile(mDir + "/" + t->stem + ".err");
        }
        EXPECT_TRUE(reachable()) << "the service is not reachable by name after the " << victim->role << " was hit\n"
                                 << readFile(mDir + "/" + service.stem + ".err");
        if (victim == &service && killIt) {
            EXPECT_TRUE(waitFor([&] { return contains(watchOut(watch), "\"restarted\""); }))
                << "the watch did not follow the restarted service:\n" << watchOut(watch);
        }
    }
    mStop = true;
    for (auto& t : streams) t.join();
    {
        std::lock_guard<std::mutex> lock(mFailuresMutex);
        for (const std::string& f : mFailures) ADD_FAILURE() << "seed " << seed << ": " << f;
        std::printf("seed %u: %d qbd-iris runs in the stream\n", seed, mStreamRuns.load());
    }

    // The survivors, quiet again: nothing held for the calls, kills and
    // restarts they lived through.
    for (Target* t : {&daemon, &service, &watch}) {
        if (!t->measured) continue;
        Usage now;
        waitFor([&] {
            now = usageOf(t->pid);
            return now.fds <= t->first.fds + kSlack && now.threads <= t->first.threads + kSlack;
        });
        std::printf("seed %u: the %s (pid %d) held %zu descriptors, %zu threads; at the end %zu, %zu\n", seed, t->role,
                    t->pid, t->first.fds, t->first.threads, now.fds, now.threads);
        EXPECT_LE(now.fds, t->first.fds + kSlack) << "seed " << seed << ": the " << t->role << " leaks descriptors";
        EXPECT_LE(now.threads, t->first.threads + kSlack) << "seed " << seed << ": the " << t->role << " leaks threads";
    }
    mDaemon = daemon.pid;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomKills, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "seed" + std::to_string(info.param);
                         });

}  // namespace
