/*
 * Exercises the select-based poller through its public calls: registering sockets, the event bits
 * it reports, wake and stop requests, changes made from other threads or from inside callbacks,
 * and its limits on descriptors and objects. poller_fixture owns one poller and records every
 * callback under a mutex. sock_pair supplies connected sockets, and fd_set_guard duplicates a
 * socket at chosen descriptor numbers. Socket handles are descriptor plus one throughout, so
 * handle 0 means no socket. Two tests read the poller's wake pair through os_poller_select to
 * place descriptors around it or to break it.
 */
#include "libpal/network/os_poller.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/os_sync.h"
#include "libpal/os/posix/os_limits.h"
#include "libpal/os/posix/os_poller_select.h"
#include "str_log_capture.h"
#include "socket_fixture.h"

namespace {

// One recorded callback: the handle, the bits the poller reported and the user data given when the
// object was registered.
struct seen_event {
    os_socket handle;
    uint32_t  bits;
    void     *udata;
};

// A poller whose private pointer is this record: every callback is recorded
// (thread-safe), readable sockets are drained unless told otherwise, and a
// test may add its own step.
struct poller_fixture {
    // Guards seen, because callbacks may run on a waiting thread while the test reads the record.
    std::mutex              m;
    std::vector<seen_event> seen;
    // When true, cb reads up to 64 bytes from a readable socket so the same byte is not reported
    // again; tests that check repeated readiness turn it off.
    bool                    drain = true;
    // Runs inside the callback after recording and draining, so a test can call back into the
    // poller from there.
    std::function<void(os_poller *, const seen_event &)> extra;
    // Declared last so the mutex, record and flags exist before the poller does; the poller keeps
    // this as its private pointer, which cb reads back.
    os_poller *poller = os_poller_init(this);

    poller_fixture() { EXPECT_NE(poller, nullptr); }
    // Runs before the members are destroyed, so no callback can reach a destroyed record.
    ~poller_fixture() { os_poller_exit(poller); }
    poller_fixture(const poller_fixture &) = delete;
    poller_fixture &operator=(const poller_fixture &) = delete;

    // Finds the fixture through the poller's private pointer rather than udata, which leaves udata
    // free for tests to compare; always returns 0.
    static int cb(os_poller *poller, os_poller_object *object, uint32_t bits, void *udata)
    {
        auto *f = static_cast<poller_fixture *>(os_poller_priv(poller));
        // Copied before extra runs, since extra may remove the object.
        const seen_event ev{object->handle, bits, udata};
        {
            std::lock_guard<std::mutex> g(f->m);
            f->seen.push_back(ev);
        }
        if (f->drain && (bits & OS_POLLER_EV_READ) != 0) {
            char buf[64];
            os_socket_recv(object->handle, buf, sizeof(buf));
        }
        if (f->extra)
            f->extra(poller, ev);
        return 0;
    }

    // Returns os_poller_wait's result: tests read it as the number of callbacks made, 0 for a
    // timeout or wake-up and -1 for a stop.
    int64_t wait(int64_t ms) { return os_poller_wait(poller, cb, ms); }

    std::vector<seen_event> take()
    {
        std::lock_guard<std::mutex> g(m);
        // Empties the record and returns it in one locked step, so an event from another thread
        // lands in either this batch or the next, never neither.
        return std::exchange(seen, {});
    }

    size_t count_of(os_socket handle)
    {
        std::lock_guard<std::mutex> g(m);
        return static_cast<size_t>(std::count_if(seen.begin(), seen.end(),
                                                 [handle](const seen_event &e) { return e.handle == handle; }));
    }
};

// A connected stream pair; end 0 is the one registered, end 1 its peer.
struct sock_pair {
    // 0 marks an end that was never made; real handles are descriptor plus one.
    os_socket s[2] = {0, 0};
    sock_pair() { EXPECT_TRUE(os_socket_pair(OS_SOCKET_TCP, s)); }
    ~sock_pair()
    {
        // Closes only ends that were made, so a failed pair is not closed twice or at 0.
        for (os_socket h : s) {
            if (h != 0)
                os_socket_exit(h);
        }
    }
    sock_pair(const sock_pair &) = delete;
    sock_pair &operator=(const sock_pair &) = delete;

    os_poller_object obj() const { return {OS_POLLER_OBJECT_SOCKET, s[0]}; }
    // One byte from the peer makes end 0 readable.
    void poke() const { EXPECT_EQ(os_socket_send(s[1], "x", 1), 1); }
};

// Descriptors that stay open for the test: duplicates of one socket, each
// at or above a chosen number.
struct fd_set_guard {
    std::vector<int> fds;
    ~fd_set_guard()
    {
        for (int fd : fds)
            close(fd);
    }
    os_socket add(int from, int min_fd = 0)
    {
        // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above min_fd; with min_fd 1500
        // free, fd is 1500 and the handle 1501. All duplicates share one socket, so one poke makes
        // every one readable.
        const int fd = fcntl(from, F_DUPFD_CLOEXEC, min_fd);
        EXPECT_GE(fd, min_fd);
        fds.push_back(fd);
        return static_cast<os_socket>(fd) + 1;
    }
};

// Calls os_ulimit for RLIMIT_NOFILE, then checks only the current soft limit against needed.
bool enough_descriptors(rlim_t needed)
{
    os_ulimit(RLIMIT_NOFILE);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur >= needed;
}

// Checks up to 1000 times, 10 ms apart (about ten seconds), then returns one final evaluation, so
// a condition that turns true at the last moment still passes.
template <typename Cond>
bool eventually(Cond cond)
{
    for (int i = 0; i < 1000 && !cond(); i++)
        usleep(10000);
    return cond();
}

// Counts entries of /proc/self/fd, including "." and ".." and the directory stream's own
// descriptor; that overhead is equal on each call, so only differences between calls mean
// anything.
int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

}  // namespace

TEST(Poller, DescribesItself)
{
    int owner = 0;
    os_poller *p = os_poller_init(&owner);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_poller_priv(p), &owner);
    EXPECT_EQ(os_poller_type(p), OS_POLLER_TYPE_SELECT);
    EXPECT_EQ(os_poller_attach(p), 0);
    struct row {
        uint32_t bits;
        bool     supported;
    };
    // A mask is supported only when each of its bits is: 0x21 and 0x23 pass as mixes of supported
    // bits, while 0x11 fails on its 0x10 alone.
    const row rows[] = {{0x1, true}, {0x2, true}, {0x20, true}, {0x21, true}, {0x23, true}, {0x10, false}, {0x11, false},
                        {0x200, false}};
    for (const auto &r : rows)
        EXPECT_EQ(os_poller_support(p, r.bits), r.supported) << std::hex << r.bits;
    os_poller_exit(p);
}

TEST(Poller, RefusesMissingArgumentsAndProcessObjects)
{
    poller_fixture f;
    os_poller *p = f.poller;
    sock_pair a;
    const os_poller_object sock = a.obj();
    // Carries a valid socket handle, so only the process type can cause a refusal.
    const os_poller_object proc{OS_POLLER_OBJECT_PROC, a.s[0]};
    struct row {
        std::function<int64_t()> call;
        int64_t                  result;
        const char              *text;
    };
    // Each row: the call, the failure value it must return and the assertion text that must be
    // logged.
    const row rows[] = {
        {[&] { return int64_t{os_poller_insert(nullptr, &sock, 1, nullptr)}; }, 0, "poller && poller->insert && object"},
        {[&] { return int64_t{os_poller_insert(p, nullptr, 1, nullptr)}; }, 0, "poller && poller->insert && object"},
        {[&] { return int64_t{os_poller_insert(p, &proc, 1, nullptr)}; }, 0, "object->type != OS_POLLER_OBJECT_PROC"},
        {[&] { return int64_t{os_poller_remove(nullptr, &sock)}; }, 0, "poller && poller->remove && object"},
        {[&] { return int64_t{os_poller_remove(p, &proc)}; }, 0, "object->type != OS_POLLER_OBJECT_PROC"},
        {[&] { return int64_t{os_poller_modify(p, nullptr, 1, nullptr)}; }, 0, "poller && poller->modify && object"},
        {[&] { return int64_t{os_poller_modify(p, &proc, 1, nullptr)}; }, 0, "object->type != OS_POLLER_OBJECT_PROC"},
        {[&] { return os_poller_wait(p, nullptr, 0); }, -1, "poller && poller->wait && func"},
        {[&] { return os_poller_wait(nullptr, poller_fixture::cb, 0); }, -1, "poller && poller->wait && func"},
        {[&] { return int64_t{os_poller_support(nullptr, 1)}; }, 0, "expr[poller]"},
        {[&] { return int64_t{os_poller_type(nullptr)}; }, 0, "expr[poller]"},
        {[&] { return int64_t{os_poller_attach(nullptr)}; }, -1, "expr[poller]"},
        {[&] { return int64_t{os_poller_priv(nullptr) != nullptr}; }, 0, "expr[poller]"},
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        // A fresh capture per row keeps one row's message from satisfying another.
        log_capture log;
        EXPECT_EQ(rows[i].call(), rows[i].result) << "row " << i;
        EXPECT_TRUE(log.has(rows[i].text)) << "row " << i;
        EXPECT_TRUE(log.has("assert failed")) << "row " << i;
    }
    // No handle, nothing to watch.
    const os_poller_object none{OS_POLLER_OBJECT_SOCKET, 0};
    // Handle 0 is descriptor -1, so there is nothing to register.
    EXPECT_FALSE(os_poller_insert(p, &none, OS_POLLER_EV_READ, nullptr));
}

TEST(Poller, ReportsTheRegisteredReadiness)
{
    struct row {
        uint32_t registered;
        bool     data;
        uint32_t expected;  // 0: nothing reported
        bool     still_registered;
    };
    // The one-shot row is reported once and then dropped, so its second wait finds nothing; a
    // fresh connected socket is writable at once, which is why the write row needs no data.
    const row rows[] = {
        {OS_POLLER_EV_READ, false, 0, true},
        {OS_POLLER_EV_READ, true, OS_POLLER_EV_READ, true},
        {OS_POLLER_EV_WRITE, false, OS_POLLER_EV_WRITE, true},
        {OS_POLLER_EV_READ | OS_POLLER_EV_WRITE, true, OS_POLLER_EV_READ | OS_POLLER_EV_WRITE, true},
        {OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, true, OS_POLLER_EV_READ, false},
        // Bits the poller does not honour are not kept.
        {OS_POLLER_EV_READ | 0x10, true, OS_POLLER_EV_READ, true},
    };
    for (const auto &r : rows) {
        poller_fixture f;
        // Without draining, a poked socket stays readable and a second wait can report it again.
        f.drain = false;
        sock_pair a;
        int tag = 0;
        const os_poller_object o = a.obj();
        ASSERT_TRUE(os_poller_insert(f.poller, &o, r.registered, &tag));
        if (r.data)
            a.poke();
        // The short limit keeps the row that expects nothing quick; 2000 ms is only a ceiling for
        // the others.
        const int64_t n = f.wait(r.expected != 0 ? 2000 : 100);
        const auto seen = f.take();
        SCOPED_TRACE(testing::Message() << "registered 0x" << std::hex << r.registered);
        if (r.expected == 0) {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(seen.empty());
            continue;
        }
        EXPECT_EQ(n, 1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].handle, a.s[0]);
        EXPECT_EQ(seen[0].bits, r.expected);
        EXPECT_EQ(seen[0].udata, &tag);
        // Still ready: a second wait reports it again only while registered.
        EXPECT_EQ(f.wait(100), r.still_registered ? 1 : 0);
    }
}

TEST(Poller, ReinsertAndModifyReplaceTheRegistration)
{
    poller_fixture f;
    sock_pair a;
    int first = 0;
    int second = 0;
    const os_poller_object o = a.obj();
    ASSERT_TRUE(os_poller_insert(f.poller, &o, OS_POLLER_EV_READ, &first));
    // A second insert replaces both the bits and the user data rather than adding to them.
    ASSERT_TRUE(os_poller_insert(f.poller, &o, OS_POLLER_EV_WRITE, &second));
    EXPECT_EQ(f.wait(2000), 1);
    auto seen = f.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bits, OS_POLLER_EV_WRITE);
    EXPECT_EQ(seen[0].udata, &second);

    ASSERT_TRUE(os_poller_modify(f.poller, &o, OS_POLLER_EV_READ, &first));
    // Nothing to read and writability no longer registered, so the wait runs out.
    EXPECT_EQ(f.wait(100), 0);
    a.poke();
    EXPECT_EQ(f.wait(2000), 1);
    seen = f.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bits, OS_POLLER_EV_READ);
    EXPECT_EQ(seen[0].udata, &first);

    // Modifying an object that is not registered registers it.
    sock_pair b;
    const os_poller_object ob = b.obj();
    // b is writable at once, so its first wait reports it.
    ASSERT_TRUE(os_poller_modify(f.poller, &ob, OS_POLLER_EV_WRITE, &second));
    EXPECT_EQ(f.wait(2000), 1);
    seen = f.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].handle, b.s[0]);

    // Removing twice is harmless.
    EXPECT_TRUE(os_poller_remove(f.poller, &ob));
    // Removing an object already removed still returns true.
    EXPECT_TRUE(os_poller_remove(f.poller, &ob));
    EXPECT_EQ(f.wait(100), 0);
}

TEST(Poller, TimedWaitReturnsWithinBounds)
{
    struct row {
        int64_t  timeout;
        uint64_t at_least_ms;
        uint64_t at_most_ms;
    };
    // Lower bounds sit 10 ms under the timeout to allow for clock granularity; upper bounds leave
    // room for a loaded machine.
    const row rows[] = {{0, 0, 500}, {300, 290, 2000}, {1000, 990, 3000}};
    poller_fixture f;
    sock_pair a;
    const os_poller_object o = a.obj();
    // Registered for reading but never poked, so each timed wait must run to its limit.
    ASSERT_TRUE(os_poller_insert(f.poller, &o, OS_POLLER_EV_READ, nullptr));
    for (const auto &r : rows) {
        const uint64_t start = os_tick_ms();
        EXPECT_EQ(f.wait(r.timeout), 0) << r.timeout;
        const uint64_t took = os_tick_ms() - start;
        EXPECT_GE(took, r.at_least_ms) << r.timeout;
        EXPECT_LE(took, r.at_most_ms) << r.timeout;
    }
    // A time-out of 0 does not even look.
    a.poke();
    // The byte is already there, yet a zero wait reports nothing and calls nothing.
    EXPECT_EQ(f.wait(0), 0);
    EXPECT_TRUE(f.take().empty());
}

TEST(Poller, EachWakeByteEndsOneWait)
{
    poller_fixture f;
    // Two wake requests are queued before any wait.
    os_poller_spak(f.poller);
    os_poller_spak(f.poller);
    for (int i = 0; i < 2; i++) {
        const uint64_t start = os_tick_ms();
        // Each of the first two waits consumes one request and returns 0 long before its limit;
        // the third finds none and lasts its full 200 ms.
        EXPECT_EQ(f.wait(10000), 0);
        EXPECT_LT(os_tick_ms() - start, 5000u) << "wake-up " << i;
    }
    const uint64_t start = os_tick_ms();
    EXPECT_EQ(f.wait(200), 0);
    EXPECT_GE(os_tick_ms() - start, 190u);
}

TEST(Poller, StopByteDispatchesLowerDescriptorsThenFails)
{
    // Declaration order places low's descriptors below the poller's wake pair and high's above it;
    // the assertions below check this.
    sock_pair low;
    poller_fixture f;
    sock_pair high;
    // pair[1] is the end the poller reads (BrokenWakePairIsRenewed shuts writing on pair[0]);
    // minus one gives its descriptor.
    const int64_t wake_fd = static_cast<int64_t>(reinterpret_cast<os_poller_select *>(f.poller)->pair[1]) - 1;
    ASSERT_LT(static_cast<int64_t>(low.s[0]) - 1, wake_fd);
    ASSERT_GT(static_cast<int64_t>(high.s[0]) - 1, wake_fd);
    const os_poller_object lo = low.obj();
    const os_poller_object ho = high.obj();
    ASSERT_TRUE(os_poller_insert(f.poller, &lo, OS_POLLER_EV_READ, nullptr));
    ASSERT_TRUE(os_poller_insert(f.poller, &ho, OS_POLLER_EV_READ, nullptr));
    low.poke();
    high.poke();
    os_poller_kill(f.poller);

    log_capture log;
    // Ready descriptors are served in ascending order: low, below the wake end, is called back,
    // then the stop request ends the wait with -1 before high is reached.
    EXPECT_EQ(f.wait(2000), -1);
    EXPECT_TRUE(log.has("req killed exit\n"));
    auto seen = f.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].handle, low.s[0]);

    // high's readiness is not lost by the stop; the next wait reports it.
    EXPECT_EQ(f.wait(2000), 1);
    seen = f.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].handle, high.s[0]);
}

TEST(Poller, ChangesFromOtherThreadsReachAWaitingLoop)
{
    poller_fixture f;
    std::atomic<int> cycles{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> give_up{false};
    std::thread loop([&] {
        // The loop waits without limit and keeps going while waits return 0 or more; -1 after a
        // kill ends it, and give_up lets the test end a loop that ignored the kill.
        while (f.wait(-1) >= 0 && !give_up)
            cycles++;
        ended = true;
    });
    sock_pair a;
    int first = 0;
    int second = 0;
    const os_poller_object o = a.obj();

    // Inserted while the loop waits without limit: only "p" makes it look.
    a.poke();
    // Poked first, so the object is ready when inserted; only the wake request makes the blocked
    // wait include it.
    ASSERT_TRUE(os_poller_insert(f.poller, &o, OS_POLLER_EV_READ, &first));
    os_poller_spak(f.poller);
    EXPECT_TRUE(eventually([&] { return f.count_of(a.s[0]) > 0; }));

    // Switches to writability with new user data; the wake request makes the waiting loop pick up
    // the change.
    os_poller_modify(f.poller, &o, OS_POLLER_EV_WRITE, &second);
    os_poller_spak(f.poller);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(f.m);
        return std::any_of(f.seen.begin(), f.seen.end(),
                           [&](const seen_event &e) { return e.bits == OS_POLLER_EV_WRITE && e.udata == &second; });
    }));

    // Always writable, so the loop calls back again and again until the
    // removal; after it returns, no callback for the object may follow.
    ASSERT_TRUE(os_poller_remove(f.poller, &o));
    // Taken after remove returns; any later callback for the object would raise it.
    const size_t after_remove = f.count_of(a.s[0]);
    const int before = cycles;
    os_poller_spak(f.poller);
    // A completed cycle after the removal shows the loop has waited again since it.
    EXPECT_TRUE(eventually([&] { return cycles > before; }));
    EXPECT_EQ(f.count_of(a.s[0]), after_remove);

    // "k" ends the loop.
    os_poller_kill(f.poller);
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    // If the kill was ignored, give_up and a wake request let the loop end so join does not hang.
    if (!ended) {
        ADD_FAILURE() << "the loop did not stop on \"k\"";
        give_up = true;
        os_poller_spak(f.poller);
    }
    loop.join();
}

TEST(Poller, RemovalDuringCallbacks)
{
    // A callback that removes another ready object, whose user data it then
    // frees: that object's collected event is dropped, never called.
    {
        poller_fixture f;
        sock_pair a;
        sock_pair b;
        // a's lower descriptor is served first, so its callback runs before b's would.
        ASSERT_LT(a.s[0], b.s[0]);
        auto *b_data = new int(7);
        const os_poller_object oa = a.obj();
        const os_poller_object ob = b.obj();
        ASSERT_TRUE(os_poller_insert(f.poller, &oa, OS_POLLER_EV_READ, nullptr));
        ASSERT_TRUE(os_poller_insert(f.poller, &ob, OS_POLLER_EV_READ, b_data));
        // a's callback removes b and frees b's data; b's else branch would read freed memory if
        // its collected event were still dispatched.
        f.extra = [&](os_poller *p, const seen_event &ev) {
            if (ev.handle == a.s[0]) {
                os_poller_remove(p, &ob);
                delete b_data;
                b_data = nullptr;
            } else {
                EXPECT_EQ(*static_cast<int *>(ev.udata), 7);
            }
        };
        a.poke();
        b.poke();
        // Only the callback actually made is counted, so the dropped event gives 1, not 2.
        EXPECT_EQ(f.wait(2000), 1);
        EXPECT_EQ(f.count_of(b.s[0]), 0u);
        EXPECT_EQ(b_data, nullptr);
        // A null delete when a's callback ran; otherwise it frees the data that callback never
        // freed.
        delete b_data;
    }
    // A callback that removes its own object, which stays ready.
    {
        poller_fixture f;
        f.drain = false;
        sock_pair a;
        const os_poller_object oa = a.obj();
        ASSERT_TRUE(os_poller_insert(f.poller, &oa, OS_POLLER_EV_READ, nullptr));
        // The callback removes its own object; with draining off the socket stays readable.
        f.extra = [&](os_poller *p, const seen_event &) { os_poller_remove(p, &oa); };
        a.poke();
        EXPECT_EQ(f.wait(2000), 1);
        // Still readable but no longer registered, so the wait times out.
        EXPECT_EQ(f.wait(100), 0);
        EXPECT_EQ(f.count_of(a.s[0]), 1u);
    }
}

TEST(Poller, RemovalFromAnotherThreadWaitsForTheRunningCallback)
{
    poller_fixture f;
    sock_pair a;
    std::atomic<bool> in_callback{false};
    std::atomic<bool> callback_done{false};
    f.extra = [&](os_poller *, const seen_event &) {
        in_callback = true;
        usleep(200000);
        callback_done = true;
    };
    const os_poller_object oa = a.obj();
    ASSERT_TRUE(os_poller_insert(f.poller, &oa, OS_POLLER_EV_READ, nullptr));
    a.poke();
    std::thread waiter([&] { f.wait(2000); });
    ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
    // Called while the callback sleeps; it returns only after that callback ends, so callback_done
    // must already be true.
    EXPECT_TRUE(os_poller_remove(f.poller, &oa));
    EXPECT_TRUE(callback_done);
    waiter.join();
}

TEST(Poller, ServesDescriptorsAbove1024)
{
    // select's fixed descriptor set holds 1024 descriptors; these minimums reach that number and
    // beyond.
    const int min_fds[] = {1024, 1500, 4096};
    // The highest duplicate is at least 4096, so the limit must exceed it.
    if (!enough_descriptors(4200))
        GTEST_SKIP() << "open-file limit below 4200";
    poller_fixture f;
    sock_pair a;
    fd_set_guard dups;
    for (int min_fd : min_fds) {
        const os_socket h = dups.add(static_cast<int>(a.s[0] - 1), min_fd);
        const os_poller_object o{OS_POLLER_OBJECT_SOCKET, h};
        ASSERT_TRUE(os_poller_insert(f.poller, &o, OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, nullptr));
    }
    a.poke();
    // The byte shared by all duplicates stays unread, so every duplicate remains readable.
    f.drain = false;
    EXPECT_EQ(f.wait(2000), 3);
    const auto seen = f.take();
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < seen.size(); i++) {
        // Reports arrive in ascending descriptor order, which here is the order of adding because
        // the minimums ascend.
        EXPECT_EQ(seen[i].handle, dups.fds[i] + 1u);
        EXPECT_EQ(seen[i].bits, OS_POLLER_EV_READ);
    }
}

TEST(Poller, HoldsAtMost1024ObjectsCountingEachDescriptorOnce)
{
    if (!enough_descriptors(2200))
        GTEST_SKIP() << "open-file limit below 2200";
    poller_fixture f;  // its wake pair is the first object
    sock_pair a;
    fd_set_guard dups;
    std::vector<os_poller_object> objs;
    // OS_POLLER_MAX_OBJECTS duplicates of one socket, all distinct descriptors.
    for (uint32_t i = 0; i < OS_POLLER_MAX_OBJECTS; i++)
        objs.push_back({OS_POLLER_OBJECT_SOCKET, dups.add(static_cast<int>(a.s[0] - 1))});

    // Registering one object again and again takes one place.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(os_poller_insert(f.poller, &objs[0], OS_POLLER_EV_READ, nullptr));
    // objs[0] through objs[MAX-2] plus the wake pair fill every place, so the last object is
    // refused.
    for (uint32_t i = 1; i < OS_POLLER_MAX_OBJECTS - 1; i++)
        ASSERT_TRUE(os_poller_insert(f.poller, &objs[i], OS_POLLER_EV_READ, nullptr)) << i;
    const os_poller_object &last = objs.back();
    EXPECT_FALSE(os_poller_insert(f.poller, &last, OS_POLLER_EV_READ, nullptr));

    // A full poller still takes changes of what it holds; removing what it
    // does not hold frees no place.
    EXPECT_TRUE(os_poller_insert(f.poller, &objs[0], OS_POLLER_EV_WRITE, nullptr));
    // last is not held; removing it succeeds yet frees nothing.
    EXPECT_TRUE(os_poller_remove(f.poller, &last));
    EXPECT_FALSE(os_poller_insert(f.poller, &last, OS_POLLER_EV_READ, nullptr));

    // Removing objs[5] frees one place, which last takes; the poller is full again, so objs[5] is
    // then refused.
    EXPECT_TRUE(os_poller_remove(f.poller, &objs[5]));
    EXPECT_TRUE(os_poller_insert(f.poller, &last, OS_POLLER_EV_READ, nullptr));
    EXPECT_FALSE(os_poller_insert(f.poller, &objs[5], OS_POLLER_EV_READ, nullptr));
}

TEST(Poller, MoreReadyObjectsThanOneWaitTakesAreServedNext)
{
    // 600 duplicates plus a margin of 100 for other descriptors.
    constexpr int k_objects = 600;
    if (!enough_descriptors(k_objects + 100))
        GTEST_SKIP() << "open-file limit too low";
    poller_fixture f;
    f.drain = false;
    sock_pair a;
    fd_set_guard dups;
    for (int i = 0; i < k_objects; i++) {
        const os_poller_object o{OS_POLLER_OBJECT_SOCKET, dups.add(static_cast<int>(a.s[0] - 1))};
        ASSERT_TRUE(os_poller_insert(f.poller, &o, OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, nullptr));
    }
    a.poke();
    // One wait dispatches at most poller_events objects; one-shot drops each reported object, so
    // the next wait reports only the rest and a third finds none.
    EXPECT_EQ(f.wait(2000), int64_t{poller_events});
    const auto first = f.take();
    EXPECT_EQ(f.wait(2000), k_objects - int64_t{poller_events});
    const auto second = f.take();
    EXPECT_EQ(f.wait(100), 0);

    // Ascending order: the first wait takes the lowest descriptors.
    ASSERT_EQ(first.size(), size_t{poller_events});
    ASSERT_FALSE(second.empty());
    // The first batch holds the lowest descriptors.
    EXPECT_LT(first.back().handle, second.front().handle);
    std::set<os_socket> all;
    for (const auto *batch : {&first, &second}) {
        for (const auto &e : *batch)
            all.insert(e.handle);
    }
    // 600 distinct handles across both batches: none reported twice and none missed.
    EXPECT_EQ(all.size(), size_t{k_objects});
}

TEST(Poller, PeerResetIsReportedAsError)
{
    sockaddr_in addr{};
    const int lfd = socktest::bound_loopback(SOCK_STREAM, &addr);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    const int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Accepted end, non-blocking; this is the one registered.
    const int afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(afd, 0);
    // Linger on with a zero time makes close send a reset instead of an orderly end.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(cfd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(cfd);

    poller_fixture f;
    f.drain = false;
    const os_poller_object o{OS_POLLER_OBJECT_SOCKET, static_cast<os_socket>(afd) + 1};
    ASSERT_TRUE(os_poller_insert(f.poller, &o, OS_POLLER_EV_READ, nullptr));
    EXPECT_EQ(f.wait(2000), 1);
    const auto seen = f.take();
    ASSERT_EQ(seen.size(), 1u);
    // The reset shows as readable together with an error bit.
    EXPECT_EQ(seen[0].bits, OS_POLLER_EV_READ | OS_POLLER_EV_ERROR);
    close(afd);
    close(lfd);
}

TEST(Poller, BrokenWakePairIsRenewed)
{
    poller_fixture f;
    // Reaches into the select layout to break the wake pair.
    auto *state = reinterpret_cast<os_poller_select *>(f.poller);
    sock_pair a;
    const os_poller_object o = a.obj();
    ASSERT_TRUE(os_poller_insert(f.poller, &o, OS_POLLER_EV_READ, nullptr));
    a.poke();
    // Shutting writing on pair[0] makes the poller's read end see end of stream, so its recv
    // returns 0.
    ASSERT_EQ(shutdown(static_cast<int>(state->pair[0] - 1), SHUT_WR), 0);
    {
        log_capture log;
        // The wait returns 0 after logging the failed recv, without calling back for a's
        // readiness.
        EXPECT_EQ(f.wait(2000), 0);
        EXPECT_TRUE(log.has("recv ret=0 error: "));
    }
    // What was ready is reported by the next wait, and the new pair wakes.
    EXPECT_EQ(f.wait(2000), 1);
    EXPECT_EQ(f.count_of(a.s[0]), 1u);
    // A wake request on the renewed pair ends the long wait early.
    os_poller_spak(f.poller);
    const uint64_t start = os_tick_ms();
    EXPECT_EQ(f.wait(10000), 0);
    EXPECT_LT(os_tick_ms() - start, 5000u);
}

TEST(Poller, ExitReleasesEveryDescriptor)
{
    // Baseline taken before any poller exists.
    const int before = open_fd_count();
    for (int i = 0; i < 50; i++) {
        os_poller *p = os_poller_init(nullptr);
        ASSERT_NE(p, nullptr);
        sock_pair a;
        const os_poller_object o = a.obj();
        ASSERT_TRUE(os_poller_insert(p, &o, OS_POLLER_EV_READ, nullptr));
        // Exits before sock_pair closes its ends at the end of the round; a descriptor left open
        // by init or exit would raise the count by one per round, 50 in all.
        os_poller_exit(p);
    }
    EXPECT_EQ(open_fd_count(), before);
}
