#include "libnet/sock_ctx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "libnet/sock_cli.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/verr.h"
#include "net_fixture.h"

using namespace nettest;

namespace {

// A session record: the service context's head, then the test's own fields.
struct session {
    sock_ctx_conn head;
    int id;
};

// Counts the releases of each session: exactly one each is the rule.
struct release_book {
    std::mutex lock;
    std::map<int, int> closes;
    std::atomic<int> next_id{0};
    std::atomic<int> started{0};
    // A held session ignores its stop until let go, then looks at its
    // record: the same id, its socket still open.
    std::atomic<bool> held{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> held_done{false};
    std::atomic<bool> held_intact{false};
    std::atomic<int> holding{0};  // sessions inside "hold"

    int total()
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const auto &kv : closes)
            n += kv.second;
        return n;
    }
    bool each_once(int sessions)
    {
        std::lock_guard<std::mutex> g(lock);
        if (static_cast<int>(closes.size()) != sessions)
            return false;
        for (const auto &kv : closes) {
            if (kv.second != 1)
                return false;
        }
        return true;
    }
};

release_book *g_book = nullptr;
sock_ctx *g_ctx = nullptr;

void on_close(void *rec)
{
    std::lock_guard<std::mutex> g(g_book->lock);
    g_book->closes[static_cast<session *>(rec)->id]++;
}

// Echoes lines until the peer goes; "stop" runs the context's exit from
// inside the session, as the debug shell's "exit" does; "hold" keeps the
// session busy past any stop until the test lets it go, then it reports what
// its record holds.
int serve(void *rec)
{
    auto *s = static_cast<session *>(rec);
    s->head.conn.timeout = -1;  // idle sessions wait in slices, never spin
    s->id = g_book->next_id++;
    g_book->started++;
    char line[256];
    for (;;) {
        const int n = net_gets(&s->head.conn, line, sizeof(line));
        if (n < 0 || s->head.conn.disconnected != 0)
            break;
        if (n == 0)
            continue;
        if (strcmp(line, "hold") == 0) {
            const int id = s->id;
            g_book->holding++;
            g_book->held = true;
            while (!g_book->let_go.load())
                sleep_ms(1);
            os_ipaddr local = {};
            g_book->held_intact = s->id == id && os_socket_local(s->head.conn.handle, &local);
            g_book->held_done = true;
            g_book->holding--;  // the last this session touches of the book
            break;
        }
        if (strcmp(line, "stop") == 0) {
            sock_tcp_ctx_exit(s->head.ctx);
            net_printf(&s->head.conn, "stopped\n");
            break;
        }
        net_printf(&s->head.conn, "%s\n", line);
    }
    sock_tcp_ctx_close(s->head.ctx, rec);
    return 0;
}

int on_accept(os_socket sock, os_ipaddr *, void *)
{
    session *rec = static_cast<session *>(sock_tcp_ctx_open(g_ctx, sock));
    if (rec == nullptr)
        sock_close(sock);
    return 0;
}

// A server whose accept callback opens sessions of a fresh context.
struct service {
    release_book book;
    sock_srv_param param = {};
    sock_server *srv = nullptr;

    service()
    {
        g_book = &book;
        sock_tcp_ctx_param cp = {};
        cp.name = "test_sess";
        cp.size = sizeof(session);
        cp.close_proc = on_close;
        cp.thread_proc = serve;
        g_ctx = sock_tcp_ctx_init(&cp);
        param.name = "ctx";
        param.reuse = 1;
        param.backlog = 256;
        param.accept_proc = on_accept;
        srv = sock_tcp_server("127.0.0.1", 0, &param);
    }
    ~service() { stop_accepting(); }

    void stop_accepting()
    {
        if (srv != nullptr)
            sock_server_close(srv);
        srv = nullptr;
    }

    // n connected clients whose sessions have all started.
    std::vector<os_socket> connect(int n)
    {
        std::vector<os_socket> clients;
        for (int i = 0; i < n; i++) {
            sock_conn_opts o = {};
            o.timeout = 3000;
            verr err = {};
            clients.push_back(sock_tcp_connect("127.0.0.1", param.bind_port, &o, &err));
            EXPECT_NE(clients.back(), 0u) << verr_msg(&err);
        }
        for (int i = 0; i < 1000 && book.started.load() < n; i++)
            sleep_ms(10);
        EXPECT_EQ(book.started.load(), n);
        return clients;
    }
};

void close_all(const std::vector<os_socket> &clients)
{
    for (os_socket c : clients) {
        if (c != 0)
            sock_close(c);
    }
}

std::string talk(os_socket c, const std::string &line)
{
    net_conn conn = {};
    sock_conn(conn, c, 2000);
    net_printf(&conn, "%s\n", line.c_str());
    char back[256];
    return net_gets(&conn, back, sizeof(back)) > 0 ? back : "";
}

}  // namespace

TEST(SockCtx, FiftyIdleSessionsStopWithinTwoSecondsEachReleasedOnce)
{
    service svc;
    ASSERT_NE(svc.srv, nullptr);
    auto clients = svc.connect(50);
    EXPECT_EQ(sock_tcp_ctx_count(g_ctx), 50);
    EXPECT_EQ(talk(clients[7], "ping"), "ping");
    svc.stop_accepting();
    const uint64_t t0 = now_ms();
    EXPECT_EQ(sock_tcp_ctx_exit(g_ctx), 0);
    EXPECT_LT(now_ms() - t0, 2000u);
    EXPECT_TRUE(svc.book.each_once(50)) << svc.book.total();
    close_all(clients);
}

TEST(SockCtx, TwoHundredBusySessionsStopWithinTheBoundedTime)
{
    service svc;
    ASSERT_NE(svc.srv, nullptr);
    auto clients = svc.connect(200);
    std::atomic<bool> done{false};
    // Clients keep talking while the stop runs.
    std::thread chatter([&] {
        for (int i = 0; !done.load(); i = (i + 1) % 200) {
            net_conn conn = {};
            sock_conn(conn, clients[i], 100);
            net_printf(&conn, "x\n");
        }
    });
    sleep_ms(100);
    svc.stop_accepting();
    const uint64_t t0 = now_ms();
    EXPECT_EQ(sock_tcp_ctx_exit(g_ctx), 0);
    EXPECT_LT(now_ms() - t0, 5000u);
    done = true;
    chatter.join();
    EXPECT_TRUE(svc.book.each_once(200)) << svc.book.total();
    close_all(clients);
}

TEST(SockCtx, SessionEndingByItselfIsReleasedByItsOwnThread)
{
    service svc;
    ASSERT_NE(svc.srv, nullptr);
    auto clients = svc.connect(3);
    sock_close(clients[1]);
    clients[1] = 0;
    for (int i = 0; i < 1000 && sock_tcp_ctx_count(g_ctx) != 2; i++)
        sleep_ms(10);
    EXPECT_EQ(sock_tcp_ctx_count(g_ctx), 2);
    EXPECT_EQ(svc.book.total(), 1);
    svc.stop_accepting();
    sock_tcp_ctx_exit(g_ctx);
    EXPECT_TRUE(svc.book.each_once(3));
    close_all(clients);
}

TEST(SockCtx, ExitFromInsideASessionStopsTheOthersAndReleasesItselfLast)
{
    service svc;
    ASSERT_NE(svc.srv, nullptr);
    auto clients = svc.connect(5);
    svc.stop_accepting();
    EXPECT_EQ(talk(clients[2], "stop"), "stopped");
    // The other four were stopped by the exit, the caller's own session by its close.
    for (int i = 0; i < 1000 && svc.book.total() < 5; i++)
        sleep_ms(10);
    EXPECT_TRUE(svc.book.each_once(5)) << svc.book.total();
    close_all(clients);
}

TEST(SockCtx, SessionOutlivingTheStopKeepsItsRecordAndSocket)
{
    service svc;
    ASSERT_NE(svc.srv, nullptr);
    auto clients = svc.connect(3);
    svc.stop_accepting();
    net_conn held = {};
    sock_conn(held, clients[1], 3000);
    net_printf(&held, "hold\n");
    for (int i = 0; i < 1000 && !svc.book.held.load(); i++)
        sleep_ms(10);
    ASSERT_TRUE(svc.book.held.load());
    EXPECT_EQ(sock_tcp_ctx_exit(g_ctx), 0);
    // The two others were stopped and released; the held one was left alone.
    EXPECT_EQ(svc.book.total(), 2);
    // The context stays with the session it could not stop, for good: held
    // where no static destructor lets go of it before the leak check.
    static auto *left = new std::vector<sock_ctx *>;
    left->push_back(g_ctx);
    svc.book.let_go = true;
    for (int i = 0; i < 1000 && (!svc.book.held_done.load() || svc.book.holding.load() > 0); i++)
        sleep_ms(10);
    ASSERT_TRUE(svc.book.held_done.load());
    // Its thread still finds its record and its socket: neither was freed or
    // closed under it, and its own close leaves them to the stopper.
    EXPECT_TRUE(svc.book.held_intact.load());
    EXPECT_EQ(svc.book.total(), 2);
    close_all(clients);
}

// Sessions that ignore their stop share one wait: three of them cost the
// stop its bound (1 s) once, not once each (3 s).
TEST(SockCtx, SessionsOutlivingTheStopShareOneDeadline)
{
    service svc;
    ASSERT_NE(svc.srv, nullptr);
    auto clients = svc.connect(3);
    svc.stop_accepting();
    for (os_socket c : clients) {
        net_conn held = {};
        sock_conn(held, c, 3000);
        net_printf(&held, "hold\n");
    }
    for (int i = 0; i < 1000 && svc.book.holding.load() < 3; i++)
        sleep_ms(10);
    ASSERT_EQ(svc.book.holding.load(), 3);
    const uint64_t t0 = now_ms();
    EXPECT_EQ(sock_tcp_ctx_exit(g_ctx), 0);
    const uint64_t took = now_ms() - t0;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 2000u);
    static auto *left = new std::vector<sock_ctx *>;
    left->push_back(g_ctx);
    svc.book.let_go = true;
    // The book is this test's: every held session is done with it first.
    for (int i = 0; i < 1000 && svc.book.holding.load() > 0; i++)
        sleep_ms(10);
    EXPECT_EQ(svc.book.holding.load(), 0);
    EXPECT_EQ(svc.book.total(), 0);
    close_all(clients);
}
