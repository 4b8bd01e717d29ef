#include "libnet/sock_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libnet/proxy_conf.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_array.h"
#include "net_fixture.h"

using namespace nettest;

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// One exchange of a scripted proxy: it reads expect (its whole length, or
// an HTTP request up to its blank line when expect ends so) and answers reply.
struct step {
    std::string expect;
    std::string reply;
};

// A proxy on 127.0.0.1 that plays its script on the first connection, then
// closes it. heard collects what it read, for the test to compare.
class scripted_proxy {
public:
    explicit scripted_proxy(std::vector<step> script) : script_(std::move(script))
    {
        listener_.s = listen_on("127.0.0.1", OS_IPADDR_FAMILY_IPV4, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~scripted_proxy() { thread_.join(); }
    uint32_t port() const { return port_; }
    std::string heard() const { return heard_; }

    proxy_info info(uint32_t type, const char *user = "", const char *pwd = "") const
    {
        proxy_info p = {};
        p.type = type;
        snprintf(p.host, sizeof(p.host), "127.0.0.1");
        p.port = port_;
        snprintf(p.user, sizeof(p.user), "%s", user);
        snprintf(p.pwd, sizeof(p.pwd), "%s", pwd);
        return p;
    }

private:
    void run()
    {
        owned s(accept_wait(listener_.s));
        if (s.s == 0)
            return;
        for (const step &st : script_) {
            if (!read_expected(s.s, st.expect))
                return;
            if (!st.reply.empty())
                os_socket_send_all(s.s, st.reply.data(), st.reply.size());
        }
        sleep_ms(50);
    }

    bool read_expected(os_socket s, const std::string &expect)
    {
        const bool http = expect.size() >= 4 && expect.compare(expect.size() - 4, 4, "\r\n\r\n") == 0;
        std::string got;
        while (got.size() < (http ? 8192 : expect.size())) {
            char c = 0;
            if (!os_socket_recv_all(s, &c, 1))
                break;
            got.push_back(c);
            if (http && got.size() >= 4 && got.compare(got.size() - 4, 4, "\r\n\r\n") == 0)
                break;
        }
        heard_ += got;
        return got == expect;
    }

    std::vector<step> script_;
    owned listener_;
    uint32_t port_ = 0;
    std::thread thread_;
    std::string heard_;
};

// Connects through the proxy; on success returns the first tunnel byte.
std::string connect_through(const proxy_info &p, const char *host, uint32_t port, verr *err)
{
    sock_conn_opts o = {};
    o.timeout = 2000;
    o.proxy = p;
    owned s(sock_tcp_connect(host, port, &o, err));
    EXPECT_EQ(o.proxy.type, p.type) << "the proxy type is restored";
    if (s.s == 0)
        return "";
    char c = 0;
    return os_socket_recv_all(s.s, &c, 1) ? std::string(1, c) : "?";
}

}  // namespace

TEST(ProxyHttp, HandshakesAndErrors)
{
    const std::string plain = "CONNECT target.example:8080 HTTP/1.1\r\nHost: target.example:8080\r\n\r\n";
    const std::string auth =
        "CONNECT target.example:8080 HTTP/1.1\r\nHost: target.example:8080\r\n"
        "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n";
    const std::string empty_pwd =
        "CONNECT target.example:8080 HTTP/1.1\r\nHost: target.example:8080\r\n"
        "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: t\r\n\r\nT";
    struct row {
        const char *name;
        const char *user;
        const char *pwd;
        std::string request;
        std::string reply;
        const char *error;  // nullptr: the tunnel's first byte is 'T'
    };
    const row rows[] = {
        {"plain", "", "", plain, ok, nullptr},
        {"credentials", "user", "secret", auth, ok, nullptr},
        {"empty password", "user", "", empty_pwd, ok, nullptr},
        {"bare LF lines", "", "", plain, "HTTP/1.0 200 OK\n\r\nX: y\r\n\r\nT", nullptr},
        {"407", "", "", plain, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy user or pwd error"},
        {"500", "", "", plain, "HTTP/1.1 500 Oops\r\n\r\n", "proxy read return error"},
        {"garbage then close", "", "", plain, "xyz", "proxy recv len error"},
        {"headers cut off", "", "", plain, "HTTP/1.1 200 OK\r\nX: y\r\n", "proxy read return error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted_proxy proxy({{r.request, r.reply}});
        verr err = {};
        const std::string first = connect_through(proxy.info(PROXY_TYPE_HTTP, r.user, r.pwd), "target.example", 8080, &err);
        if (r.error == nullptr) {
            EXPECT_EQ(first, "T") << err.msg;
        } else {
            EXPECT_EQ(first, "");
            EXPECT_STREQ(err.msg, r.error);
        }
        EXPECT_EQ(proxy.heard(), r.request);
    }
}

TEST(ProxyHttp, Ipv6TargetIsBracketed)
{
    const std::string req = "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n";
    scripted_proxy proxy({{req, "HTTP/1.1 200 OK\r\n\r\nT"}});
    verr err = {};
    EXPECT_EQ(connect_through(proxy.info(PROXY_TYPE_HTTP), "::1", 443, &err), "T") << err.msg;
    EXPECT_EQ(proxy.heard(), req);
}

TEST(ProxySocks4, ConnectAndSocks4aForms)
{
    const std::string granted = bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "T";
    struct row {
        const char *name;
        const char *host;
        std::string request;
        std::string reply;
        const char *error;
    };
    const row rows[] = {
        {"ipv4", "127.0.0.1", bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "bob" + bytes({0}), granted, nullptr},
        {"socks4a", "255.255.255.255",
         bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 1}) + "bob" + bytes({0}) + "255.255.255.255" + bytes({0}), granted,
         nullptr},
        {"rejected", "127.0.0.1", bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "bob" + bytes({0}),
         bytes({0, 91, 0, 0, 0, 0, 0, 0}), "proxy read return error"},
        {"short answer", "127.0.0.1", bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "bob" + bytes({0}), bytes({0, 90}),
         "proxy read return error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted_proxy proxy({{r.request, r.reply}});
        verr err = {};
        const std::string first = connect_through(proxy.info(PROXY_TYPE_SOCKS4, "bob"), r.host, 8080, &err);
        if (r.error == nullptr) {
            EXPECT_EQ(first, "T") << err.msg;
        } else {
            EXPECT_STREQ(err.msg, r.error);
        }
        EXPECT_EQ(proxy.heard(), r.request);
    }
}

TEST(ProxySocks4, RefusesIpv6Targets)
{
    scripted_proxy proxy(std::vector<step>{});
    verr err = {};
    EXPECT_EQ(connect_through(proxy.info(PROXY_TYPE_SOCKS4), "::1", 80, &err), "");
    EXPECT_STREQ(err.msg, "SOCK4 does not support IPv6");
}

TEST(ProxySocks5, HandshakesRepliesAndErrors)
{
    const std::string hello = bytes({5, 1, 0});
    const std::string hello_auth = bytes({5, 2, 0, 2});
    const std::string name_req = bytes({5, 1, 0, 3, 14}) + "target.example" + bytes({0x1f, 0x90});
    const std::string v4_req = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
    const std::string v6_req = bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90});
    const std::string ok_v4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34}) + "T";
    const std::string ok_v6 = bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0, 80}) + "T";
    const std::string long_name(200, 'n');
    const std::string ok_name = bytes({5, 0, 0, 3, 200}) + long_name + bytes({0, 80}) + "T";
    struct row {
        const char *name;
        const char *host;
        const char *user;
        std::vector<step> script;
        const char *error;
    };
    const row rows[] = {
        {"no auth, by name", "target.example", "", {{hello, bytes({5, 0})}, {name_req, ok_v4}}, nullptr},
        {"ipv4 target, ipv6 bound", "127.0.0.1", "", {{hello, bytes({5, 0})}, {v4_req, ok_v6}}, nullptr},
        {"ipv6 target, 200-char bound name", "::1", "", {{hello, bytes({5, 0})}, {v6_req, ok_name}}, nullptr},
        {"user and password",
         "127.0.0.1",
         "u",
         {{hello_auth, bytes({5, 2})}, {bytes({1, 1, 'u', 2, 'p', 'w'}), bytes({1, 0})}, {v4_req, ok_v4}},
         nullptr},
        {"credentials offered, none needed", "127.0.0.1", "u", {{hello_auth, bytes({5, 0})}, {v4_req, ok_v4}}, nullptr},
        {"bad password",
         "127.0.0.1",
         "u",
         {{hello_auth, bytes({5, 2})}, {bytes({1, 1, 'u', 2, 'p', 'w'}), bytes({1, 1})}},
         "Proxy password or user name error"},
        {"no method", "127.0.0.1", "", {{hello, bytes({5, 0xff})}}, "Proxy read return error"},
        {"auth asked, none offered", "127.0.0.1", "", {{hello, bytes({5, 2})}}, "Proxy read return error"},
        {"garbage greeting", "127.0.0.1", "", {{hello, "HTTP"}}, "Proxy read return error"},
        {"refused", "127.0.0.1", "", {{hello, bytes({5, 0})}, {v4_req, bytes({5, 5, 0, 1})}}, "Connection refused!"},
        {"unknown reply", "127.0.0.1", "", {{hello, bytes({5, 0})}, {v4_req, bytes({5, 9, 0, 1})}},
         "proxy unkown error: 9"},
        {"closed early", "127.0.0.1", "", {{hello, bytes({5, 0})}, {v4_req, bytes({5, 0})}}, "proxy read return error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string wanted;
        for (const step &st : r.script)
            wanted += st.expect;
        scripted_proxy proxy(r.script);
        verr err = {};
        const std::string first = connect_through(proxy.info(PROXY_TYPE_SOCKS5, r.user, "pw"), r.host, 8080, &err);
        if (r.error == nullptr) {
            EXPECT_EQ(first, "T") << err.msg;
        } else {
            EXPECT_EQ(first, "");
            EXPECT_STREQ(err.msg, r.error);
        }
        EXPECT_EQ(proxy.heard(), wanted);
    }
}

TEST(ProxyConnect, UnreachableProxyFailsWithTheInnerMessage)
{
    uint32_t port = 0;
    { owned probe(listen_on("127.0.0.1", OS_IPADDR_FAMILY_IPV4, &port)); }
    proxy_info p = {};
    p.type = PROXY_TYPE_HTTP;
    snprintf(p.host, sizeof(p.host), "127.0.0.1");
    p.port = port;
    verr err = {};
    EXPECT_EQ(connect_through(p, "target.example", 80, &err), "");
    EXPECT_EQ(std::string(err.msg).rfind("connect 127.0.0.1:", 0), 0u) << err.msg;
}

class ProxyConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("http_proxy");
        unsetenv("QD_PROXY_FILE");
        snprintf(path_, sizeof(path_), "/tmp/zorv_proxy_%d.ini", static_cast<int>(getpid()));
        unlink(path_);
    }
    void TearDown() override
    {
        unsetenv("http_proxy");
        unsetenv("QD_PROXY_FILE");
        unlink(path_);
    }
    std::string file_text() const
    {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    char path_[128] = {};
};

TEST_F(ProxyConf, ChoosesUrlThenNameThenEnvironment)
{
    proxy_info p = {};
    verr err = {};
    EXPECT_EQ(conf_proxy_get("", "", &p, &err), 1);
    EXPECT_EQ(p.type, PROXY_TYPE_NONE);

    setenv("http_proxy", "socks5://al:pw@127.0.0.1:1080", 1);
    ASSERT_EQ(conf_proxy_get("", "", &p, &err), 0) << err.msg;
    EXPECT_EQ(p.type, PROXY_TYPE_SOCKS5);
    EXPECT_STREQ(p.host, "127.0.0.1");
    EXPECT_EQ(p.port, 1080u);
    EXPECT_STREQ(p.user, "al");
    EXPECT_STREQ(p.pwd, "pw");

    ASSERT_EQ(conf_proxy_get("http://10.1.1.1:3128", "", &p, &err), 0);
    EXPECT_EQ(p.type, PROXY_TYPE_HTTP);
    EXPECT_EQ(p.port, 3128u);

    struct row {
        const char *url;
        const char *env;
        const char *error;
    };
    const row rows[] = {
        {"", "http://127.0.0.1", "proxy port is empty"},
        {"ftp://h:21", nullptr, "proxy protocol [ftp] Unsupported\n"},
        {"http://h:99999", nullptr, "proxy url [http://h:99999] invalid"},
        {"", "http://h:99999", "env url [http://h:99999] invalid"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.error);
        if (r.env != nullptr)
            setenv("http_proxy", r.env, 1);
        verr e = {};
        EXPECT_EQ(conf_proxy_get(r.url, "", &p, &e), -1);
        EXPECT_STREQ(e.msg, r.error);
    }
    verr e = {};
    EXPECT_EQ(conf_proxy_get("", "office", &p, &e), -1);
    EXPECT_STREQ(e.msg, "%QD_ENV_PROXY_FILE% Is NULL");
}

TEST_F(ProxyConf, SavedPasswordIsHexadecimalAndLoadsBack)
{
    proxy_info in = {};
    in.type = PROXY_TYPE_SOCKS4;
    snprintf(in.host, sizeof(in.host), "192.0.2.7");
    in.port = 1081;
    snprintf(in.user, sizeof(in.user), "carol");
    snprintf(in.pwd, sizeof(in.pwd), "s3cret");
    ASSERT_EQ(conf_proxy_save(path_, "office", &in), 0);
    const std::string text = file_text();
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("733363726574"), std::string::npos);

    proxy_info out = {};
    char url[8192];
    verr err = {};
    ASSERT_EQ(conf_proxy_load(path_, "office", &out, url, &err), 0) << err.msg;
    EXPECT_EQ(out.type, PROXY_TYPE_SOCKS4);
    EXPECT_STREQ(out.proto, "socks4");
    EXPECT_STREQ(out.host, "192.0.2.7");
    EXPECT_EQ(out.port, 1081u);
    EXPECT_STREQ(out.user, "carol");
    EXPECT_STREQ(out.pwd, "s3cret");
    EXPECT_STREQ(url, "socks4://carol:s3cret@192.0.2.7:1081");

    EXPECT_EQ(conf_proxy_load(path_, "home", &out, url, &err), -1);
    EXPECT_STREQ(err.msg, "proxy name [home] does not exist");

    setenv("QD_PROXY_FILE", path_, 1);
    proxy_info chosen = {};
    ASSERT_EQ(conf_proxy_get("", "office", &chosen, &err), 0) << err.msg;
    EXPECT_STREQ(chosen.pwd, "s3cret");

    ASSERT_EQ(conf_proxy_update("office", "branch", &in), 0);
    str_vector *names = conf_proxy_list();
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 1u);
    EXPECT_STREQ(names->items[0], "branch");
    str_vector_free(names);
    char name[256];
    EXPECT_EQ(conf_proxy_name_by_index(1, name), 0);
    EXPECT_STREQ(name, "branch");
    EXPECT_EQ(conf_proxy_name_by_index(2, name), -1);
    EXPECT_STREQ(name, "");
    proxy_info by_index = {};
    EXPECT_EQ(conf_proxy_get_by_index(1, name, &by_index), 0);
    EXPECT_EQ(by_index.port, 1081u);
    EXPECT_EQ(conf_proxy_get_url("branch", url), 0);
    EXPECT_STREQ(url, "socks4://carol:s3cret@192.0.2.7:1081");
}

TEST_F(ProxyConf, PasswordInClearIsRefusedWithoutShowingIt)
{
    std::ofstream(path_) << "[p]\nproto = http\nip = 127.0.0.1\nport = 8080\nuser = u\npwd = plain-text!\n";
    proxy_info out = {};
    verr err = {};
    EXPECT_EQ(conf_proxy_load(path_, "p", &out, nullptr, &err), -1);
    EXPECT_STREQ(err.msg, "proxy pwd [_] invalid");
    EXPECT_STREQ(out.pwd, "");
}

TEST(NetOpen2Proxy, UrlConnectionGoesThroughAnHttpProxy)
{
    scripted_proxy proxy(std::vector<step>{{"CONNECT backend:9000 HTTP/1.1\r\nHost: backend:9000\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nT"}});
    const std::string url = "tcp://backend:9000?proxy_url=http://127.0.0.1:" + std::to_string(proxy.port());
    net_conn c = {};
    verr err = {};
    ASSERT_EQ(net_open2(&c, url.c_str(), &err), 0) << err.msg;
    char first = 0;
    EXPECT_EQ(net_read(&c, &first, 1), 1);
    EXPECT_EQ(first, 'T');
    net_close(&c);
}
