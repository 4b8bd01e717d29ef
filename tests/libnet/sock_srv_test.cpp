/*
 * Exercises the socket server library over real loopback sockets: TCP servers driven by an accept
 * callback or a per-connection work procedure, a UDP server, the shared event environment and its
 * thread, and the wait-server that hands one accepted socket to the caller. The helpers at the top
 * build a TCP parameter block whose accept callback records each peer into an accepted_log and
 * closes the socket. Tests then poll that log with short sleeps, because callbacks run on the
 * event thread and not on the test's thread. Some tests read /proc to see whether the event thread
 * sleeps or has ended, or lower the process's descriptor limit. Tests that set environment
 * parameters reset them with a zeroed sock_env_param before closing their server.
 */
#include "libnet/sock_srv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libnet/sock_cli.h"
#include "libnet/sock_event.h"
#include "libpal/basic/verr.h"
#include "net_fixture.h"
#include "str_log_capture.h"
#include "wakeups.h"

using namespace nettest;

namespace {

// What an accept callback saw, shared with the event thread.
struct accepted_log {
    std::mutex lock;
    std::vector<os_ipaddr> peers;
    // Raised only after the peer is pushed and the lock released, so a reader that sees count
    // reach n also finds n peers in the vector.
    std::atomic<int> count{0};

    // Has the accept_proc signature: udata is the log given in the parameter block, and the
    // accepted socket is closed at once so the many-connection tests do not pile up descriptors.
    static int record(os_socket sock, os_ipaddr *peer, void *udata)
    {
        auto *self = static_cast<accepted_log *>(udata);
        {
            std::lock_guard<std::mutex> g(self->lock);
            self->peers.push_back(*peer);
        }
        sock_close(sock);
        self->count++;
        return 0;
    }

    // Polls every 10 ms for ms/10 rounds (500 rounds by default) and reports false on time-out
    // instead of hanging; an ms below 10 gives no rounds, only the final check.
    bool wait_for(int n, int ms = 5000)
    {
        for (int i = 0; i < ms / 10 && count.load() < n; i++)
            sleep_ms(10);
        return count.load() >= n;
    }
};

// Zero-initialised so every unset field stays 0; the server writes the port it bound back into
// bind_port, which tests then read from this copy.
sock_srv_param tcp_param(accepted_log *log)
{
    sock_srv_param p = {};
    p.name = "test";
    p.reuse = 1;
    p.backlog = 64;
    p.accept_proc = accepted_log::record;
    p.udata = log;
    return p;
}

// A failed connect is a non-fatal expectation that reports the error text and returns socket 0, so
// the caller goes on.
os_socket connect_to(const char *host, uint32_t port)
{
    sock_conn_opts o = {};
    o.timeout = 2000;
    verr err = {};
    const os_socket s = sock_tcp_connect(host, port, &o, &err);
    EXPECT_NE(s, 0u) << verr_msg(&err);
    return s;
}

// i must be below srv->count; the port comes from the socket's own local address, so it reflects a
// port the system chose for port 0.
uint32_t server_port(sock_server *srv, int i)
{
    os_ipaddr a = {};
    EXPECT_TRUE(os_socket_local(srv->sockets[i], &a));
    return os_ipaddr_port(&a);
}

// A start for a run of fixed ports below the system's ephemeral range, so
// that the other tests' port-0 listeners never take them meanwhile.
uint32_t fixed_port_base(int attempt)
{
    // Example: pid 1000 on attempt 0 gives (7000 + 0) % 9000 = 7000, so 27000; attempt 1 adds 131,
    // giving 27131; every result lies in 20000..28999.
    return 20000 + static_cast<uint32_t>((getpid() * 7 + attempt * 131) % 9000);
}

// The kernel's state letter of one of our threads ('S' asleep), 0 once it is gone.
char task_state(pid_t tid)
{
    // The stat line reads "tid (name) state ..."; the name may itself hold ')', so the last ')' is
    // searched, and the state letter sits two characters after it.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t paren = line.rfind(')');
    // A vanished thread leaves the file unreadable and the line empty, which falls through to 0.
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

}  // namespace

TEST(SockServer, ServesBothFamiliesOnOneSharedPort)
{
    if (!have_ipv6())
        GTEST_SKIP() << "no IPv6 loopback";
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    // Port 0 lets the system pick for the first address; the second address is bound to that same
    // port.
    sock_server *srv = sock_tcp_server("127.0.0.1;::1", 0, &p);
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(srv->count, 2);
    const uint32_t port = server_port(srv, 0);
    EXPECT_EQ(server_port(srv, 1), port);
    EXPECT_EQ(p.bind_port, port);
    owned c4(connect_to("127.0.0.1", port));
    owned c6(connect_to("::1", port));
    ASSERT_TRUE(log.wait_for(2));
    std::set<uint8_t> families;
    // Each peer is checked as loopback with a real source port; the set below asserts one
    // connection arrived per family.
    for (const os_ipaddr &peer : log.peers) {
        families.insert(os_ipaddr_family(&peer));
        EXPECT_TRUE(os_ipaddr_ip_is_loopback(&peer));
        EXPECT_NE(os_ipaddr_port(&peer), 0);
    }
    EXPECT_EQ(families, (std::set<uint8_t>{OS_IPADDR_FAMILY_IPV4, OS_IPADDR_FAMILY_IPV6}));
    // The server's single-socket accessor gives the first listener of the list.
    EXPECT_EQ(sock_server_get_sock(srv), srv->sockets[0]);
    sock_server_close(srv);
}

TEST(SockServer, AcceptsEveryConnectionOfEightClientThreads)
{
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(srv, nullptr);
    constexpr int k_threads = 8;
    constexpr int k_each = 25;
    std::vector<std::thread> clients;
    for (int t = 0; t < k_threads; t++) {
        clients.emplace_back([&] {
            for (int i = 0; i < k_each; i++) {
                // Each connection is closed as its iteration ends; connect can complete before the
                // callback runs, so the total is only waited for after all threads are joined.
                owned c(connect_to("127.0.0.1", p.bind_port));
            }
        });
    }
    for (auto &t : clients)
        t.join();
    EXPECT_TRUE(log.wait_for(k_threads * k_each));
    // An exact match, after the wait, catches a connection counted twice as well as one lost.
    EXPECT_EQ(log.count.load(), k_threads * k_each);
    sock_server_close(srv);
}

TEST(SockServer, AddressListsBindEachFieldUpToThirtyTwo)
{
    std::string forty;
    for (int i = 1; i <= 40; i++)
        forty += (i > 1 ? ";" : "") + std::string("127.0.0.") + std::to_string(i);
    struct row {
        std::string list;
        int count;
    };
    // Both ';' and ',' separate fields; the forty-address row shows the list being cut at 32
    // listeners, and the last row shows leading empty fields skipped.
    const row rows[] = {
        {"127.0.0.1;;127.0.0.2,127.0.0.3", 3},  // the empty field is skipped
        {forty, 32},
        {";;;;127.0.0.9", 1},
    };
    for (const row &r : rows) {
        // The forty-address list is long, so only its first 40 characters label failures.
        SCOPED_TRACE(r.list.substr(0, 40));
        accepted_log log;
        sock_srv_param p = tcp_param(&log);
        sock_server *srv = sock_tcp_server(r.list.c_str(), 0, &p);
        ASSERT_NE(srv, nullptr);
        EXPECT_EQ(srv->count, r.count);
        for (int i = 1; i < srv->count; i++)
            EXPECT_EQ(server_port(srv, i), server_port(srv, 0));
        sock_server_close(srv);
    }
}

TEST(SockServer, NoAddressBindingGivesNoServerAndNoSocket)
{
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    log_capture logs;
    // The whole call fails when no field binds: the first address is one reserved for
    // documentation, and the second does not parse, which logs its own error line.
    EXPECT_EQ(sock_tcp_server("192.0.2.1;not-an-address", 0, &p), nullptr);
    EXPECT_TRUE(logs.has("addr[not-an-address]:0 error\n"));
}

// The highest port is a port: binding it reports no failed precondition,
// whether or not the port happens to be free on this machine.
TEST(SockServer, HighestPortIsNoCallersFault)
{
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    log_capture logs;
    // The port may be taken on this machine, so a null server is accepted; only a logged assertion
    // failure is a failed test.
    sock_server *srv = sock_tcp_server("127.0.0.1", 65535, &p);
    if (srv != nullptr)
        sock_server_close(srv);
    EXPECT_FALSE(logs.has("assert failed"));
}

TEST(SockServer, EmptyListBindsEveryIpv4AndIpv6Address)
{
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    sock_server *srv = sock_tcp_server("", 0, &p);
    ASSERT_NE(srv, nullptr);
    // An empty list makes one wildcard listener per available family.
    EXPECT_EQ(srv->count, have_ipv6() ? 2 : 1);
    owned c(connect_to("127.0.0.1", server_port(srv, 0)));
    EXPECT_TRUE(log.wait_for(1));
    sock_server_close(srv);
}

TEST(SockServer, ClosingFreesThePortBeforeItReturns)
{
    static std::atomic<pid_t> event_tid{0};
    sock_srv_param p = {};
    p.name = "reopen";
    p.reuse = 1;
    p.backlog = 4;
    // A capture-less lambda is needed for a plain function pointer, hence the static atomic
    // through which the event thread's id leaves the callback.
    p.accept_proc = [](os_socket sock, os_ipaddr *, void *) {
        event_tid = gettid();
        sock_close(sock);
        return 0;
    };
    // A listener closed while the event thread's wait still watches it would
    // keep its port until that wait ends; each round catches the thread there.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);
        ASSERT_NE(srv, nullptr);
        event_tid = 0;
        owned c(connect_to("127.0.0.1", p.bind_port));
        // Waits up to 5 s for the accept, which proves the event thread has run and gives its id.
        for (int i = 0; i < 500 && event_tid.load() == 0; i++)
            sleep_ms(10);
        ASSERT_NE(event_tid.load(), 0);
        // Waits up to about 5 s for state 'S', meaning the thread is asleep in its wait; the test
        // goes on even if it never gets there.
        for (int i = 0; i < 5000 && task_state(event_tid.load()) != 'S'; i++)
            sleep_ms(1);
        sock_server_close(srv);
        // Listening again on the same port must succeed right after close returns; the owned
        // wrapper closes it before the next round.
        owned again(sock_tcp_listen("127.0.0.1", p.bind_port, 1, 0, 4));
        EXPECT_NE(again.s, 0u) << "port " << p.bind_port << " still held";
    }
}

TEST(SockServer, SecondServerOnTheSamePortFailsToBind)
{
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    sock_server *first = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(first, nullptr);
    sock_srv_param p2 = tcp_param(&log);
    // bind_port was filled in by the first server, so the second asks for the same port and gets
    // no server, even though both blocks set reuse.
    EXPECT_EQ(sock_tcp_server("127.0.0.1", p.bind_port, &p2), nullptr);
    sock_server_close(first);
}

TEST(SockServer, WorkProcedureServesEachConnectionOnItsOwnThread)
{
    sock_srv_param p = {};
    p.name = "echo";
    p.backlog = 8;
    // The accepted socket arrives packed into the void pointer; one byte is echoed back and the
    // socket closed, so each client sees only its own byte.
    p.work_proc = [](void *arg) {
        const os_socket s = static_cast<os_socket>(reinterpret_cast<uintptr_t>(arg));
        char c = 0;
        if (os_socket_recv_all(s, &c, 1))
            os_socket_send_all(s, &c, 1);
        sock_close(s);
        return 0;
    };
    sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(srv, nullptr);
    // One connection per character, each closed before the next, so an echoed byte can only come
    // from its own connection.
    for (char ch : {'a', 'b', 'c'}) {
        owned c(connect_to("127.0.0.1", p.bind_port));
        ASSERT_TRUE(os_socket_send_all(c.s, &ch, 1));
        char back = 0;
        ASSERT_TRUE(os_socket_recv_all(c.s, &back, 1));
        EXPECT_EQ(back, ch);
    }
    sock_server_close(srv);
}

TEST(SockServer, UdpServerCallsBackOnEachDatagram)
{
    static std::atomic<int> datagrams{0};
    datagrams = 0;
    sock_udp_param p = {};
    p.name = "udp";
    // Called when the socket is readable; it reads one datagram and counts it only when data came
    // back.
    p.proc = [](os_socket s, uint32_t, void *) {
        char buf[64];
        os_ipaddr src = {};
        if (os_socket_urecv(s, &src, buf, sizeof(buf)) > 0)
            datagrams++;
        return 0;
    };
    sock_server *srv = sock_udp_server("127.0.0.1", 0, &p);
    ASSERT_NE(srv, nullptr);
    ASSERT_NE(p.bind_port, 0u);
    verr err = {};
    // The client socket is opened toward the server's port, so the sends below need no address.
    owned u(sock_udp_open("127.0.0.1", p.bind_port, &err));
    ASSERT_NE(u.s, 0u);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(os_socket_send(u.s, "d", 1), 1);
    // Waits up to 10 s for all three; a count above three would also fail the check.
    for (int i = 0; i < 1000 && datagrams.load() < 3; i++)
        sleep_ms(10);
    EXPECT_EQ(datagrams.load(), 3);
    sock_server_close(srv);
}

TEST(SockEvent, IdleDataSocketsLoseTheirRegistration)
{
    static std::atomic<int> events{0};
    events = 0;
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);  // starts the environment
    ASSERT_NE(srv, nullptr);
    sock_env_param ep = {};
    // Far apart, so that a loaded machine's lateness (a sweep seconds late)
    // cannot take one for the other: quiet goes at its first second, busy
    // would only after a minute.
    ep.first_timeout = 1000;
    ep.idle_timeout = 60000;
    ASSERT_EQ(sock_env_set_param(&ep), 0);
    const auto drain = [](os_socket s, uint32_t, void *) -> int32_t {
        char buf[16];
        os_socket_recv(s, buf, sizeof(buf));
        events++;
        return 0;
    };
    owned quiet_a, quiet_b, busy_a, busy_b;
    ASSERT_TRUE(tcp_pair(FAMILIES[0], quiet_a, quiet_b));
    ASSERT_TRUE(tcp_pair(FAMILIES[0], busy_a, busy_b));
    // The busy socket is readable before it is registered, so its first
    // event comes with its registration however late this thread runs next
    // (sent after it, a test descheduled past the first time-out saw busy
    // dropped before its byte came); then it stays quiet, under its second,
    // longer time-out.
    ASSERT_TRUE(os_socket_send_all(busy_a.s, "x", 1));
    sock_event *quiet = sock_add_event(quiet_b.s, OS_POLLER_EV_READ, drain, nullptr);
    sock_event *busy = sock_add_event(busy_b.s, OS_POLLER_EV_READ, drain, nullptr);
    ASSERT_NE(quiet, nullptr);
    ASSERT_NE(busy, nullptr);
    for (int i = 0; i < 1000 && events.load() == 0; i++)
        sleep_ms(10);
    // Only busy's byte is pending, so exactly one event is expected; quiet never becomes readable.
    ASSERT_EQ(events.load(), 1);
    sleep_ms(4000);  // quiet's first second and a sweep (once a second) have passed, with room for lateness
    // A return of -1 from the delete means the socket was no longer registered.
    EXPECT_EQ(sock_del_event_proc(quiet), -1) << "already dropped";
    // busy, still within its longer time-out, is still registered and is removed here.
    EXPECT_EQ(sock_del_event_proc(busy), 0);
    sock_env_param off = {};
    // Zeroed parameters switch the time-outs off again for later tests.
    sock_env_set_param(&off);
    sock_server_close(srv);
}

// With no idle time-out and no periodic hook the event thread sleeps until a
// socket is ready: no wake-up in 3.5 s (a one-second wait wakes three
// times). A hook set later runs within a second or so, at once woken.
TEST(SockEvent, ThreadSleepsUntilSomethingIsDue)
{
    static std::atomic<pid_t> event_tid{0};
    static std::atomic<int> hook_runs{0};
    event_tid = 0;
    hook_runs = 0;
    sock_srv_param p = {};
    p.name = "sleeper";
    p.accept_proc = [](os_socket sock, os_ipaddr *, void *) {
        event_tid = gettid();
        os_socket_exit(sock);
        return 0;
    };
    sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(srv, nullptr);
    // The accept callback records the event thread's id; the accepted socket is passed to
    // os_socket_exit instead of being closed.
    owned c(connect_to("127.0.0.1", server_port(srv, 0)));
    for (int i = 0; i < 1000 && event_tid.load() == 0; i++)
        sleep_ms(10);
    ASSERT_NE(event_tid.load(), 0);
    // Lets the thread finish the callback and reach its wait before counting starts.
    sleep_ms(200);
    const uint64_t from = thread_wakeups(event_tid);
    sleep_ms(3500);
    // At most one wake-up is tolerated across the 3.5 s.
    EXPECT_LE(thread_wakeups(event_tid) - from, 1u);
    sock_env_param ep = {};
    // Setting parameters must rouse the sleeping thread, so two hook runs are expected within the
    // 10 s wait below.
    ep.proc = [](void *) { hook_runs++; };
    ASSERT_EQ(sock_env_set_param(&ep), 0);
    for (int i = 0; i < 1000 && hook_runs.load() < 2; i++)
        sleep_ms(10);
    EXPECT_GE(hook_runs.load(), 2);
    sock_env_param off = {};
    sock_env_set_param(&off);
    sock_server_close(srv);
}

TEST(SockEvent, NegativeCallbackResultDropsTheSocket)
{
    static std::atomic<int> calls{0};
    calls = 0;
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(srv, nullptr);
    owned a, b;
    ASSERT_TRUE(tcp_pair(FAMILIES[0], a, b));
    sock_event *ev = sock_add_event(
        b.s, OS_POLLER_EV_READ,
        [](os_socket, uint32_t, void *) -> int32_t {
            calls++;
            // A negative result asks the environment to drop this registration.
            return -1;
        },
        nullptr);
    ASSERT_NE(ev, nullptr);
    ASSERT_TRUE(os_socket_send_all(a.s, "x", 1));
    for (int i = 0; i < 1000 && calls.load() == 0; i++)
        sleep_ms(10);
    // Extra time in which a second call would happen if the socket were still watched with its
    // byte unread.
    sleep_ms(100);
    EXPECT_EQ(calls.load(), 1) << "unread data would call again if still registered";
    // The registration is already gone, so deleting it again returns -1.
    EXPECT_EQ(sock_del_event_proc(ev), -1);
    sock_server_close(srv);
}

TEST(SockEnv, ExitWithoutServerIsQuickAndANewServerStartsItAgain)
{
    // With no server started, exiting the environment and the network layer returns 0, and the
    // latter within 500 ms.
    EXPECT_EQ(sock_env_exit(), 0);
    const uint64_t t0 = now_ms();
    EXPECT_EQ(net_exit(), 0);
    EXPECT_LT(now_ms() - t0, 500u);
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(srv, nullptr);
    // A server start brings the environment up, so a poller exists.
    ASSERT_NE(sock_env_poller(), nullptr);
    sock_server_close(srv);
    const uint64_t t1 = now_ms();
    EXPECT_EQ(net_exit(), 0);
    // Tearing down after a server ran may wait on the event thread, hence a looser limit of 1500
    // ms; afterwards no poller is left.
    EXPECT_LT(now_ms() - t1, 1500u);
    EXPECT_EQ(sock_env_poller(), nullptr);
    // Starting a server after the exit must bring up a working environment again, proven by one
    // accepted connection.
    sock_server *again = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(again, nullptr);
    owned c(connect_to("127.0.0.1", p.bind_port));
    EXPECT_TRUE(log.wait_for(1));
    sock_server_close(again);
    // Leaves the network layer down for the tests that follow.
    net_exit();
}

TEST(SockWaitSrv, KeepsTheFirstAcceptedSocket)
{
    sock_srv_param p = {};
    p.name = "wait";
    p.backlog = 4;
    sock_wait_srv *ws = sock_wait_srv_init("127.0.0.1", 0, &p);
    ASSERT_NE(ws, nullptr);
    // With nothing pending, a 5 ms wait returns socket 0.
    EXPECT_EQ(sock_wait_srv_get(ws, 5), 0u);
    owned c(connect_to("127.0.0.1", p.bind_port));
    const os_socket got = sock_wait_srv_get(ws, 3000);
    ASSERT_NE(got, 0u);
    // A byte sent by the client and read on the returned socket proves that the socket is the peer
    // of this client.
    ASSERT_TRUE(os_socket_send_all(c.s, "k", 1));
    char ch = 0;
    EXPECT_TRUE(os_socket_recv_all(got, &ch, 1));
    sock_close(got);
    EXPECT_EQ(sock_wait_srv_exit(ws), 0);
}

TEST(SockWaitSrv, RangeTriesEachPortBelowTheHighest)
{
    // Four free ports in a row, the first two taken by us.
    uint32_t low = 0;
    // Each try probes four consecutive ports by listening briefly on each; the probes close at the
    // end of their iteration, and a failure moves the base by 131 on the next try.
    for (int tries = 0; tries < 50 && low == 0; tries++) {
        const uint32_t base = fixed_port_base(tries);
        bool all = true;
        for (uint32_t q = base; q < base + 4 && all; q++) {
            owned probe(sock_tcp_listen("127.0.0.1", q, 1, 0, 1));
            all = probe.s != 0;
        }
        if (all)
            low = base;
    }
    ASSERT_NE(low, 0u);
    // Holding the first two ports forces the range to skip them.
    owned busy0(sock_tcp_listen("127.0.0.1", low, 1, 0, 1));
    owned busy1(sock_tcp_listen("127.0.0.1", low + 1, 1, 0, 1));
    sock_srv_param p = {};
    p.name = "range";
    p.backlog = 4;
    sock_wait_srv *ws = sock_wait_srv_init_range("127.0.0.1", low, low + 3, &p);
    ASSERT_NE(ws, nullptr);
    // low and low+1 are busy, so low+2 is the first that binds.
    EXPECT_EQ(p.bind_port, low + 2);
    sock_wait_srv_exit(ws);
    owned busy2(sock_tcp_listen("127.0.0.1", low + 2, 1, 0, 1));
    // With low+2 taken as well, only low+3 is free, and the call fails because the top of the
    // range is excluded.
    EXPECT_EQ(sock_wait_srv_init_range("127.0.0.1", low, low + 3, &p), nullptr) << "the highest is never tried";
    // A range whose low end equals its high end tries no port at all.
    EXPECT_EQ(sock_wait_srv_init_range("127.0.0.1", 5000, 5000, &p), nullptr);
}

// A size the kernel reaches by itself, from its default or by autotuning
// (the NBD listener's 40960 bytes, above Linux's 16 KiB send default), is
// never set: setting it would cap every accepted connection's window.
TEST(SockServer, BufferSizesAreFloorsNotCaps)
{
    owned fresh(os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4));
    int64_t def_recv = 0;
    int64_t def_send = 0;
    // A fresh, unconfigured socket gives the system defaults that the listeners are compared with.
    ASSERT_TRUE(os_socket_ctrl(fresh.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &def_recv));
    ASSERT_TRUE(os_socket_ctrl(fresh.s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &def_send));
    const struct {
        const char *what;
        uint32_t recv;
        uint32_t send;
    } rows[] = {
        {"below the defaults", static_cast<uint32_t>(def_recv / 4), static_cast<uint32_t>(def_send / 4)},
        {"above the defaults, within autotuning", static_cast<uint32_t>(def_recv + 4096),
         static_cast<uint32_t>(def_send + 4096)},
        {"the NBD listener's sizes", 40960, 40960},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sock_srv_param p = {};
        p.name = "bufs";
        p.reuse = 1;
        p.backlog = 4;
        p.recv_buf_size = r.recv;
        p.send_buf_size = r.send;
        sock_wait_srv *ws = sock_wait_srv_init("127.0.0.1", 0, &p);
        ASSERT_NE(ws, nullptr);
        const os_socket listener = sock_server_get_sock(ws->srv);
        int64_t recv = 0;
        int64_t send = 0;
        EXPECT_TRUE(os_socket_ctrl(listener, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &recv));
        EXPECT_TRUE(os_socket_ctrl(listener, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &send));
        // The listener keeps the defaults, showing that none of the requested sizes was applied.
        EXPECT_EQ(recv, def_recv);
        EXPECT_EQ(send, def_send);

        // The accepted connection inherits them, and its receive window
        // grows with the traffic past the size asked.
        owned c(connect_to("127.0.0.1", p.bind_port));
        owned a(sock_wait_srv_get(ws, 3000));
        ASSERT_NE(a.s, 0u);
        // 16 MiB in 64 KiB chunks, 256 sends; the writer runs on its own thread because its sends
        // would block once the buffers fill while this thread is not yet reading.
        constexpr size_t k_total = 16u << 20;
        std::thread writer([&] {
            std::vector<char> chunk(1u << 16, 'b');
            for (size_t sent = 0; sent < k_total; sent += chunk.size())
                if (!os_socket_send_all(c.s, chunk.data(), chunk.size()))
                    break;
        });
        std::vector<char> in(1u << 16);
        size_t got = 0;
        // Reads whole 64 KiB chunks until the total arrives or a read fails; a failed read ends
        // the loop with a short count.
        while (got < k_total && os_socket_recv_all(a.s, in.data(), in.size()))
            got += in.size();
        writer.join();
        EXPECT_EQ(got, k_total);
        EXPECT_TRUE(os_socket_ctrl(a.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &recv));
        // The receive buffer must have grown past twice the requested size, which a fixed size
        // would prevent.
        EXPECT_GT(recv, 2 * static_cast<int64_t>(r.recv)) << "capped at the size asked";
        sock_wait_srv_exit(ws);
    }
}

TEST(SockServer2, SingleListenerReportsItsPort)
{
    uint32_t bound = 0;
    // The bound port is returned through the pointer, since port 0 was asked.
    owned l(sock_server2("127.0.0.1", 0, &bound, 1, 8192, 4));
    ASSERT_NE(l.s, 0u);
    ASSERT_NE(bound, 0u);
    owned c(connect_to("127.0.0.1", bound));
    owned a(accept_wait(l.s));
    EXPECT_NE(a.s, 0u);
    // The listener still holds the port, so a second listen on it yields 0.
    EXPECT_EQ(sock_tcp_listen("127.0.0.1", bound, 1, 0, 4), 0u);
}

TEST(SockEnv, ExitLeavesAStuckEventThreadWhatItStillUses)
{
    static std::atomic<pid_t> tid{0};
    static std::atomic<bool> let_go{false};
    tid = 0;
    let_go = false;
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);  // starts the environment
    ASSERT_NE(srv, nullptr);
    sock_server_close(srv);
    owned a, b;
    ASSERT_TRUE(tcp_pair(FAMILIES[0], a, b));
    // Outlasts the exit's wait, then drops its registration: the thread
    // still works on its poller and its pool after the exit has returned.
    const auto stuck = [](os_socket, uint32_t, void *) -> int32_t {
        tid = gettid();
        while (!let_go.load())
            sleep_ms(1);
        return -1;
    };
    ASSERT_NE(sock_add_event(b.s, OS_POLLER_EV_READ, stuck, nullptr), nullptr);
    ASSERT_TRUE(os_socket_send_all(a.s, "x", 1));
    for (int i = 0; i < 500 && tid.load() == 0; i++)
        sleep_ms(10);
    ASSERT_NE(tid.load(), 0);
    {
        log_capture logs;
        // The exit returns 0 without waiting for the stuck callback and logs that the event thread
        // is still running.
        EXPECT_EQ(sock_env_exit(), 0);
        EXPECT_TRUE(logs.has("event thread still running"));
    }
    EXPECT_EQ(sock_env_poller(), nullptr);
    // A state other than 0 shows that the thread still exists after the exit.
    EXPECT_NE(task_state(tid.load()), 0) << "left running, not cancelled";
    let_go = true;
    // Waits up to about 10 s for the released thread to end.
    for (int i = 0; i < 10000 && task_state(tid.load()) != 0; i++)
        sleep_ms(1);
    EXPECT_EQ(task_state(tid.load()), 0) << "ends once its callback returns";
    // A new start runs a fresh environment.
    sock_server *again = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(again, nullptr);
    owned c(connect_to("127.0.0.1", p.bind_port));
    EXPECT_TRUE(log.wait_for(1));
    sock_server_close(again);
}

TEST(SockServer, OutOfDescriptorsOnAcceptBacksOffInsteadOfSpinning)
{
    accepted_log log;
    sock_srv_param p = tcp_param(&log);
    sock_server *srv = sock_tcp_server("127.0.0.1", 0, &p);
    ASSERT_NE(srv, nullptr);
    owned client(os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4));
    rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // No descriptor above those open now: the next accept fails with EMFILE.
    int highest = 0;
    // Scans for the highest open descriptor below both the soft limit and 4096.
    for (int fd = 0; fd < static_cast<int>(saved.rlim_cur) && fd < 4096; fd++) {
        if (fcntl(fd, F_GETFD) >= 0)
            highest = fd;
    }
    rlimit low = saved;
    // With the limit just above the highest open descriptor, only the gaps below it stay free, and
    // the /dev/null loop then takes every one.
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    log_capture logs;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;  // the free slots below the limit
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY))
        fillers.push_back(fd);
    os_ipaddr to = {};
    os_ipaddr_set(&to, "127.0.0.1", p.bind_port, OS_IPADDR_FAMILY_IPV4);
    // The client socket was made before the limit dropped, so it can still connect, and the
    // listener becomes readable while accept cannot get a descriptor.
    os_socket_connect(client.s, &to);
    rusage before = {};
    getrusage(RUSAGE_SELF, &before);
    sleep_ms(1000);
    rusage after = {};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(log.count.load(), 0);
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    const auto cpu_us = [](const rusage &r) {
        // User plus system CPU time in microseconds.
        return r.ru_utime.tv_sec * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1000000L + r.ru_stime.tv_usec;
    };
    // Less than half a second of CPU time in the one-second window, so the event thread did not
    // keep retrying the readable listener.
    EXPECT_LT(cpu_us(after) - cpu_us(before), 500000L) << "the event thread spun on the listener";
    // After the descriptors are closed and the limit restored, the pending connection must still
    // be accepted.
    EXPECT_TRUE(log.wait_for(1)) << "accepted once descriptors are back";
    EXPECT_TRUE(logs.has("accept error"));
    sock_server_close(srv);
}
