#include "libpal/string/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/basic/os_malloc.h"
#include "libpal/string/str_array.h"
#include "libpal/string/str_kv.h"
#include "str_log_capture.h"

namespace {

// A URL text in its own URL_BUF_SIZE buffer, as the in-place calls require.
struct url_buf {
    char text[URL_BUF_SIZE];
    explicit url_buf(const std::string &s) {
        memset(text, 0, sizeof(text));
        memcpy(text, s.data(), s.size());
    }
};

// ---- Parsing ----

TEST(UrlParser, FieldsOfEachForm) {
    struct row {
        const char *text, *protocol, *user, *passwd, *host;
        int         port;
        const char *path, *query, *hash;
    };
    const row rows[] = {
        {"tcp://127.0.0.1:6781", "tcp", "", "", "127.0.0.1", 6781, "/", "", ""},
        {"tcp://[::1]:8080/x", "tcp", "", "", "::1", 8080, "/x", "", ""},
        {"tcp://[fe80::1", "tcp", "", "", "fe80::1", 0, "/", "", ""},
        {"http://bob:s3cret@example.com/dir/f?a=1&b=2#frag", "http", "bob", "s3cret", "example.com", 0, "/dir/f",
         "a=1&b=2", "frag"},
        {"http://bob@example.com", "http", "bob", "", "example.com", 0, "/", "", ""},
        {"tcp://u:p:w@h", "tcp", "u", "p:w", "h", 0, "/", "", ""},
        {"https://h/p#frag", "https", "", "", "h", 0, "/p", "", "frag"},
        {"tcp://h #x", "tcp", "", "", "h", 0, "/", "", "x"},
        {"tcp://h/?? x=1", "tcp", "", "", "h", 0, "/", "x=1", ""},
        // The first "@" anywhere ends the user information.
        {"tcp://h:80/p?k=a@b", "tcp", "h", "80/p?k=a", "b", 0, "/", "", ""},
        {"http://u:pa?s/s#w@proxy:3128", "http", "u", "pa?s/s#w", "proxy", 3128, "/", "", ""},
        {"tcp://h:65535", "tcp", "", "", "h", 65535, "/", "", ""},
        {"tcp://h:", "tcp", "", "", "h", 0, "/", "", ""},
        {"  \"tcp://h:1\"  ", "tcp", "", "", "h", 1, "/", "", ""},
        {"///sess1/dir", "name", "", "", "sess1", 0, "/dir", "", ""},
        {"C:\\images\\disk.img?ro=1", "file", "", "", "", 0, "C:/images/disk.img", "ro=1", ""},
        {"/tmp/a.img", "file", "", "", "", 0, "/tmp/a.img", "", ""},
        {"a.img?x=1#y", "file", "", "", "", 0, "a.img", "x=1#y", ""},
        {"file:///var/x.img?ro=1", "file", "", "", "", 0, "/var/x.img", "ro=1", ""},
    };
    for (const row &r : rows) {
        url_info u;
        char store[URL_BUF_SIZE];
        ASSERT_EQ(url_parser(&u, store, r.text), 0) << r.text;
        EXPECT_STREQ(u.protocol, r.protocol) << r.text;
        EXPECT_STREQ(u.user, r.user) << r.text;
        EXPECT_STREQ(u.passwd, r.passwd) << r.text;
        EXPECT_STREQ(u.host, r.host) << r.text;
        EXPECT_EQ(u.port, r.port) << r.text;
        EXPECT_STREQ(u.path, r.path) << r.text;
        EXPECT_STREQ(u.query, r.query) << r.text;
        EXPECT_STREQ(u.hash, r.hash) << r.text;
    }
    char text[64];
    snprintf(text, sizeof(text), "tcp://127.0.0.1:%d", 6781);
    url_info u;
    char store[URL_BUF_SIZE];
    ASSERT_EQ(url_parser(&u, store, text), 0);
    EXPECT_EQ(u.port, 6781);
}

TEST(UrlParser, RefusesWhatCannotBeHeld) {
    log_capture log;
    const std::string too_long = "tcp://h/" + std::string(9000, 'p');
    const std::string fills_store = "a://" + std::string(URL_BUF_SIZE - 5, 'h');
    struct row {
        std::string text;
        const char *report;
    };
    const row rows[] = {
        {"tcp://h:70000", "above 65535"},
        {"tcp://h:65536/x", "above 65535"},
        {"tcp://h:999999999999", "above 65535"},
        {too_long, "url too long"},
        {fills_store, "do not fit"},
    };
    for (const row &r : rows) {
        log.clear();
        url_info u;
        char store[URL_BUF_SIZE];
        EXPECT_EQ(url_parser(&u, store, r.text.c_str()), -1) << r.text.substr(0, 40);
        EXPECT_TRUE(log.has(r.report)) << r.text.substr(0, 40);
        EXPECT_STREQ(u.host, "");
        EXPECT_STREQ(u.path, "");
        EXPECT_EQ(u.port, 0);
    }
    url_info u;
    EXPECT_EQ(url_parser(&u, nullptr, "tcp://h"), -1);
    EXPECT_TRUE(log.has("host && p"));
}

TEST(UrlParser, PortsAndProtocolKinds) {
    struct row {
        const char *text;
        int         port, type;
        bool        supported, tls;
    };
    const row rows[] = {
        {"http://h", 80, 3, true, false},       {"HTTP://h", 80, 3, false, false},
        {"https://h", 443, 3, true, true},      {"https://h:8443", 8443, 3, true, true},
        {"tcp://h", 0, 0, true, false},         {"tcps://h", 0, 0, true, true},
        {"qdps://h", 0, 4, true, true},         {"QDP://h", 0, 4, false, false},
        {"ftp://h", 0, 5, false, false},        {"FTPS://h", 0, 5, false, false},
        {"udp://h:9", 9, 0, false, false},      {"/a/b", 0, 1, false, false},
        {"///s1", 0, 8, false, false},
    };
    for (const row &r : rows) {
        url_info u;
        char store[URL_BUF_SIZE];
        ASSERT_EQ(url_parser(&u, store, r.text), 0) << r.text;
        EXPECT_EQ(url_get_port(&u), r.port) << r.text;
        EXPECT_EQ(url_get_type(r.text), r.type) << r.text;
        EXPECT_EQ(url_proto_is_supported(&u), r.supported) << r.text;
        EXPECT_EQ(url_proto_is_tls(&u), r.tls) << r.text;
    }
    log_capture log;
    EXPECT_EQ(url_get_type("http://h:70000"), 0);
}

TEST(UrlParser, SingleFieldReaders) {
    char out[4096];
    EXPECT_EQ(url_get_protocol("tcp://h:1/p", out), 0);
    EXPECT_STREQ(out, "tcp");
    EXPECT_EQ(url_get_host("tcp://h:1/p", out), 0);
    EXPECT_STREQ(out, "h");
    EXPECT_EQ(url_get_path("tcp://h:1/p", out), 0);
    EXPECT_STREQ(out, "/p");
    EXPECT_EQ(url_get_host("/a/b", out), -1);
    EXPECT_EQ(url_get_path("?x=1", out), -1);
    EXPECT_STREQ(url_get_proto_prefix("qdp://h", out), "qdp://...");
    log_capture log;
    EXPECT_EQ(url_get_protocol("tcp://h:70000", out), -1);
    EXPECT_STREQ(url_get_proto_prefix("tcp://h:70000", out), "file://...");
}

TEST(UrlParser, PlainAbsoluteAndDiskIndex) {
    struct row {
        const char *text;
        bool        plain, absolute;
    };
    const row rows[] = {
        {"a/b", true, false},     {"/a", true, true},        {"C:\\x", true, true},
        {"tcp://h", false, true}, {"tcp:\\\\h", false, true}, {"c", true, false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(url_is_plain(r.text), r.plain) << r.text;
        EXPECT_EQ(url_is_absolute(r.text), r.absolute) << r.text;
    }
    EXPECT_TRUE(str_is_disk_index("0:"));
    EXPECT_FALSE(str_is_disk_index("12:"));
    EXPECT_FALSE(str_is_disk_index("a:"));
}

// ---- Building ----

TEST(UrlBuild, RebuildsParsedTexts) {
    struct row {
        const char *text, *built;
    };
    const row rows[] = {
        {"tcp://127.0.0.1:6781", "tcp://127.0.0.1:6781/"},
        {"http://bob:pw@h:8080/p?q=1#f", "http://bob:pw@h:8080/p?q=1#f"},
        {"http://bob@h/p", "http://bob@h/p"},
        {"C:\\x\\y.img?ro=1", "file://C:/x/y.img"},
        {"///s1/d", "name://s1/d"},
    };
    for (const row &r : rows) {
        url_info u;
        char store[URL_BUF_SIZE], out[URL_BUF_SIZE];
        ASSERT_EQ(url_parser(&u, store, r.text), 0);
        EXPECT_STREQ(url_build(&u, out), r.built) << r.text;
    }
}

TEST(UrlBuild, PrintsEachNonEmptyField) {
    url_info u;
    char store[URL_BUF_SIZE];
    ASSERT_EQ(url_parser(&u, store, "http://u:p@h:81/x?q#f"), 0);
    testing::internal::CaptureStdout();
    url_info_print(&u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "protocol=http\nuser=u\npasswd=p\nhost=h\nport=81\npath=/x\nquery=q\nhash=f\n");
}

TEST(UrlBuild, NameSplitMemFormsAndQuoting) {
    struct row {
        const char *text;
        bool        keep;
        const char *name, *rest;
    };
    const row rows[] = {
        {"///s1", false, "s1", "/"},         {"///s1", true, "s1", ""},
        {"///s1/a/b", false, "s1", "a/b"},   {"///s1/a/b", true, "s1", "/a/b"},
        {"/x/y", false, "", "/x/y"},         {"\\\\\\s2\\f", false, "s2", "f"},
    };
    for (const row &r : rows) {
        char name[URL_BUF_SIZE], rest[URL_BUF_SIZE];
        EXPECT_EQ(url_name_split(r.text, name, rest, r.keep), 0);
        EXPECT_STREQ(name, r.name) << r.text;
        EXPECT_STREQ(rest, r.rest) << r.text;
    }

    char out[URL_BUF_SIZE];
    int x = 0;
    url_mem_fmt(out, &x, 4096);
    void *addr = nullptr;
    size_t size = 0;
    EXPECT_EQ(url_mem_parse(out, &addr, &size), 0);
    EXPECT_EQ(addr, &x);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(url_mem_parse("mem://zz", &addr, &size), -1);

    url_buf a("a b"), b("a;b"), c("ab");
    EXPECT_STREQ(url_quote(a.text), "\"a b\"");
    EXPECT_STREQ(url_quote_sq(b.text), "'a;b'");
    EXPECT_STREQ(url_quote(c.text), "ab");
}

// ---- Texts for messages ----

TEST(UrlMessages, SafeFormNeverShowsPasswordsOrKeys) {
    struct row {
        const char *text, *safe;
    };
    const row rows[] = {
        {"tcp://bob:pw@h:10/p?alg=aes&key=0011&x=1#f", "tcp://bob@h:10/p?alg=_&key=_&x=1#f"},
        {"///s1/d?key=abc", "///s1/d?key=_"},
        {"C:\\a.img?key=ff&ro=1", "C:/a.img?key=_&ro=1"},
        {"tcp://h?x=1& key =ff", "tcp://h/?x=1& key =_"},
        {"tcp://u:pw@h", "tcp://u@h/"},
        // A password holding "?", "/" or "#" is still a password.
        {"http://user:pa?ss@proxy:3128", "http://user@proxy:3128/"},
        {"tcp://u:12?3@h", "tcp://u@h/"},
        {"tcp://u:p/w#x@h/d", "tcp://u@h/d"},
        {"key=ff&x=1", "key=_&x=1"},  // without "?" the readers take the whole text as the query
        {"tcp://h:70000", "url parser error"},
        // Export names come from clients: no control byte reaches a log line.
        {"/tmp/d\n2026-12-11 INFO fake\r.img", "/tmp/d\\x0a2026-12-11 INFO fake\\x0d.img"},
        {"/tmp/\x1b]0;PWNED\x07?key=ff", "/tmp/\\x1b]0;PWNED\\x07?key=_"},
        {"/tmp/\xff\xc3\xa9<script>", "/tmp/\\xff\xc3\xa9<script>"},
    };
    for (const row &r : rows) {
        char out[URL_BUF_SIZE];
        EXPECT_STREQ(url_safe_fmt(r.text, out), r.safe) << r.text;
    }
}

// A secret parameter is masked however its name is spelt: the readers take
// only "key", but a refusal logs the whole name, and a name the readers
// refuse still carries the key a client meant to send.
TEST(UrlMessages, SecretNamesAreMaskedWhateverTheirSpelling) {
    const std::string key(64, '7');
    struct row {
        std::string text, safe;
    };
    const row rows[] = {
        {"/d?alg=aes&KEY=" + key, "/d?alg=_&KEY=_"},
        {"/d?Key=" + key + "&x=1", "/d?Key=_&x=1"},
        {"/d?ALG=aes&%20key=" + key, "/d?ALG=_&%20key=_"},
        {"/d?+key+=" + key, "/d?+key+=_"},
        {"/d?%09kEy%20=" + key, "/d?%09kEy%20=_"},
        {"/d?key%3D" + key, "/d?key%3D_"},
        {"/d?KEY%3d" + key + "&x=1", "/d?KEY%3d_&x=1"},
        {"/d?k%65y=" + key, "/d?k%65y=_"},
        {"/d?%254Bey%253D" + key, "/d?_"},
        {"/d?key%253D" + key + "=z", "/d?_"},
        {"/d?alg=aes&key=" + key + "&bogus=1", "/d?alg=_&key=_&bogus=1"},
        {"/d?bogus=1&alg=aes&key=" + key + "&key=" + key, "/d?bogus=1&alg=_&key=_&key=_"},
        // Names that only look alike keep their values.
        {"/d?keys=1&monkey=2&key%3Dx", "/d?keys=1&monkey=2&key%3D_"},
        {"/d?akey=1&ke=2", "/d?akey=1&ke=2"},
    };
    for (const row &r : rows) {
        char out[URL_BUF_SIZE];
        EXPECT_EQ(url_safe_fmt(r.text.c_str(), out), r.safe) << r.text;
        EXPECT_EQ(std::string(out).find(key), std::string::npos) << out;
        EXPECT_EQ(std::string(url_safe_hide_fmt(r.text.c_str(), out)).find(key), std::string::npos) << out;
    }
}

TEST(UrlMessages, HiddenShape) {
    struct row {
        const char *text, *shape;
    };
    const row rows[] = {
        {"tcp://bob:pw@h:10/p?x=1#f", "tcp://user:pwd@host:port/p?x=1#hash"},
        {"http://bob@h/p", "http://user@host/p"},
        {"http://user:pa?ss@proxy:3128", "http://user:pwd@host:port/"},
        {"///s1/d", "///host/d"},
        {"/a/b?key=1", "/a/b?key=_"},
        {"tcp://h:70000", "url parser error"},
    };
    for (const row &r : rows) {
        char out[URL_BUF_SIZE];
        EXPECT_STREQ(url_safe_hide_fmt(r.text, out), r.shape) << r.text;
    }
    char out[URL_BUF_SIZE];
    EXPECT_STREQ(url_safe_hide_fmt(nullptr, out), "");
    log_capture log;
    EXPECT_EQ(url_safe_hide_fmt("tcp://h", nullptr), nullptr);
    EXPECT_TRUE(log.has("out!=NULL"));
}

// ---- Reading the query ----

TEST(UrlQueryRead, ValuesDefaultsAndConversions) {
    EXPECT_EQ(url_get_query_int("a.img?x=1&sector=4096", "sector", 7), 4096);
    EXPECT_EQ(url_get_query_int("a.img?x=1&sector=4096", "size", 7), 7);
    EXPECT_EQ(url_get_query_int("a.img?ro&sector=4096", "sector", 7), 7);
    EXPECT_EQ(url_get_query_int("a.img?sector=", "sector", 7), 7);
    EXPECT_EQ(url_get_query_int("a=5", "a", 0), 5);
    EXPECT_EQ(url_get_query_ll("x?n=-9000000000", "n", 0), -9000000000LL);
    EXPECT_EQ(url_get_query_size("x?rb=1k", "rb", 1), 1024u);
    EXPECT_EQ(url_get_query_size("x", "rb", 1), 1u);

    char out[64];
    EXPECT_STREQ(url_get_query_buf("x?name= a%20b &e=", "name", "d", out, sizeof(out)), "a b");
    EXPECT_STREQ(url_get_query_buf("x?name=a", "other", "d", out, sizeof(out)), "d");
    EXPECT_STREQ(url_get_query_buf(nullptr, "name", "d", out, sizeof(out)), "d");
    EXPECT_EQ(url_get_query_imp("x?e=", "e", "d", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(url_has_query("a?x=1", "x"));
    EXPECT_FALSE(url_has_query("a?x=1", "y"));

    char *dup = url_get_query_dup("a?x=hello", "x", "d");
    EXPECT_STREQ(dup, "hello");
    os_free(dup);
    dup = url_get_query_dup("a?x=hello", "y", "d");
    EXPECT_STREQ(dup, "d");
    os_free(dup);
}

TEST(UrlQueryRead, ValueTooLongForOutIsEmptyAndNotLogged) {
    log_capture log;
    char out[4];
    EXPECT_EQ(url_get_query_imp("x?key=SECRETVALUE", "key", "", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(log.has("does not fit"));
    EXPECT_FALSE(log.has("SECRET"));
}

TEST(UrlQueryRead, QueryMap) {
    str_map *m = url_get_query_map("tcp://h/p?a=1&b=x%20y&a=3");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 2u);
    EXPECT_STREQ(str_map_get(m, "a"), "3");
    EXPECT_STREQ(str_map_get(m, "b"), "x y");
    str_map_free(m);

    EXPECT_EQ(url_get_query_map("tcp://h/p"), nullptr);
    log_capture log;
    EXPECT_EQ(url_get_query_map("tcp://h:70000/?a=1"), nullptr);
    m = url_get_query_map("tcp://h/?a=1&bad&c=2");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_TRUE(log.has("str_get_key_and_val [bad] failed"));
    str_map_free(m);
}

// ---- Changing the query ----

TEST(UrlQuerySet, FourModes) {
    struct row {
        const char *url, *key, *val;
        int         mode;
        const char *expect;
    };
    const row rows[] = {
        {"a?x=1&y=2", "x", "5", set_always, "a?x=5&y=2"},
        {"a?x=1&y=2", "z", "9", set_always, "a?x=1&y=2&z=9"},
        {"a?x=1&y=2", "x", "9", set_exist, "a?x=9&y=2"},
        {"a?x=1&y=2", "z", "9", set_exist, "a?x=1&y=2"},
        {"a?x=1&y=2", "x", "9", set_not_exist, "a?x=1&y=2"},
        {"a?x=1&y=2", "z", "9", set_not_exist, "a?x=1&y=2&z=9"},
        {"a?x=1&y=2", "x", "", del_exist, "a?y=2"},
        {"a?x=1&y=2", "z", "", del_exist, "a?x=1&y=2"},
        {"a?x=1", "x", "", del_exist, "a"},
        {"a", "k", "v", set_always, "a?k=v"},
        {"a", "k", "v", set_not_exist, "a?k=v"},
        {"a", "k", "v", set_exist, "a"},
        {"a", "k", "", del_exist, "a"},
        {"a?", "k", "v", set_always, "a?k=v"},
        {"a?", "k", "v", set_exist, "a?"},
        {"a?x=1&x=1&y=2", "y", "3", set_always, "a?x=1&y=3"},
        {"a?xx=1", "x", "2", set_always, "a?xx=1&x=2"},
        {"a?x=1", "x", "a b&c", set_always, "a?x=a%20b%26c"},
    };
    for (const row &r : rows) {
        url_buf u(r.url);
        EXPECT_EQ(url_set_query(u.text, r.key, r.val, 1, r.mode), 0) << r.url << " " << r.key;
        EXPECT_STREQ(u.text, r.expect) << r.url << " " << r.key << " mode " << r.mode;
    }
}

TEST(UrlQuerySet, RefusalsLeaveTheUrlUnchanged) {
    struct row {
        const char *key, *val;
        int         escape, mode;
        const char *reason;
    };
    const row rows[] = {
        {"a=b", "v", 1, set_always, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a b", "v", 1, set_always, "key cannot contain [;/\\\"'?:@# &=]"},
        {"", "v", 1, set_always, "key cannot be empty"},
        {nullptr, "v", 1, set_always, "key or val cannot be null"},
        {"k", nullptr, 1, set_always, "key or val cannot be null"},
        {"k", "a&b", 0, set_always, "escape_val cannot contain [&]"},
        {"k", "", 1, set_always, "val cannot be empty"},
        {"k", "", 1, set_exist, "val cannot be empty"},
        {"k", "v", 1, 9, "mode is invalid"},
    };
    for (const row &r : rows) {
        log_capture log;
        url_buf u("a?x=1");
        EXPECT_EQ(url_set_query(u.text, r.key, r.val, r.escape, r.mode), -1) << r.reason;
        EXPECT_STREQ(u.text, "a?x=1");
        EXPECT_TRUE(log.has(std::string("error: ") + r.reason)) << r.reason;
        EXPECT_TRUE(log.has("url=[a?x=1]")) << r.reason;
    }
}

TEST(UrlQuerySet, OverflowLeavesTheUrlUnchanged) {
    log_capture log;
    const std::string base = "a?x=" + std::string(URL_BUF_SIZE - 10, 'v');
    url_buf u(base);
    EXPECT_EQ(url_set_query_str(u.text, "k", "123456789"), -1);
    EXPECT_EQ(std::string(u.text), base);
    EXPECT_TRUE(log.has("error: url too long"));
    EXPECT_EQ(url_add_query_raw(u.text, "k=123456789"), -1);
    EXPECT_EQ(std::string(u.text), base);
    EXPECT_EQ(url_add_path(u.text, "segment"), -1);
    EXPECT_EQ(std::string(u.text), base);
    EXPECT_EQ(url_set_query_str(u.text, "x", "1"), 0);  // shrinking still works
    EXPECT_STREQ(u.text, "a?x=1");

    char unterminated[URL_BUF_SIZE];
    memset(unterminated, 'a', sizeof(unterminated));
    EXPECT_EQ(url_set_query_str(unterminated, "k", "v"), -1);
    EXPECT_FALSE(url_has_query(unterminated, "k"));
    EXPECT_EQ(url_get_query_int(unterminated, "k", 3), 3);
}

TEST(UrlQuerySet, RefusalReportHidesSecrets) {
    log_capture log;
    url_buf u("tcp://admin:PASSWORD@h/d?key=SECRETKEY&x=1");
    EXPECT_EQ(url_set_query(u.text, "key", "NEWSECRET&", 0, set_always), -1);
    EXPECT_TRUE(log.has("escape_val cannot contain [&]"));
    EXPECT_TRUE(log.has("key=_"));
    EXPECT_FALSE(log.has("SECRETKEY"));
    EXPECT_FALSE(log.has("NEWSECRET"));
    EXPECT_FALSE(log.has("PASSWORD"));

    // A key the readers would trim to a secret one is hidden as well.
    log.clear();
    EXPECT_EQ(url_set_query(u.text, " key ", "BLANKSECRET", 1, set_always), -1);
    EXPECT_TRUE(log.has("key cannot contain"));
    EXPECT_FALSE(log.has("BLANKSECRET"));
}

TEST(UrlQuerySet, TypedAndConvenienceForms) {
    url_buf u("a");
    EXPECT_EQ(url_set_query_raw(u.text, "k", "a%20b"), 0);
    EXPECT_EQ(url_set_query_int(u.text, "n", -5, set_always), 0);
    EXPECT_EQ(url_set_query_ll_always(u.text, "m", 1L << 40), 0);
    EXPECT_EQ(url_set_query_int_always_alias(u.text, "n", 6), 0);
    EXPECT_EQ(url_set_query_ll(u.text, "m", 2, set_not_exist), 0);
    EXPECT_EQ(url_set_query_mode(u.text, "s", "x y", set_always), 0);
    EXPECT_STREQ(u.text, "a?k=a%20b&n=6&m=1099511627776&s=x%20y");
    EXPECT_EQ(url_del_query(u.text, "k"), 0);
    EXPECT_EQ(url_set_query_str_alias(u.text, "s", "1"), 0);
    EXPECT_EQ(url_set_query_int_always(u.text, "n", 7), 0);
    EXPECT_EQ(url_set_query_ll_always_alias(u.text, "m", 8), 0);
    EXPECT_STREQ(u.text, "a?n=7&m=8&s=1");

    url_buf kv("a");
    EXPECT_EQ(url_set_query_kv(kv.text, "k=v v"), 0);
    EXPECT_EQ(url_set_query_kv_raw(kv.text, "r=%41"), 0);
    EXPECT_EQ(url_set_query_kv(kv.text, "novalue"), -1);
    EXPECT_STREQ(kv.text, "a?k=v%20v&r=%41");

    url_buf b("a");
    EXPECT_EQ(url_set_query_b64(b.text, "t", "ab"), 0);
    EXPECT_EQ(url_set_query_b64url(b.text, "u", "\xfb\xff"), 0);
    EXPECT_EQ(url_set_query_b64(b.text, "s", "\xfb\xff"), 0);
    EXPECT_STREQ(b.text, "a?t=YWIA&u=-_8A&s=%2B/8A");
}

TEST(UrlQuerySet, AddItemAndPath) {
    url_buf u("a");
    EXPECT_EQ(url_add_query_raw(u.text, "x=1"), 0);
    EXPECT_EQ(url_add_query_raw(u.text, "y=2"), 0);
    EXPECT_STREQ(u.text, "a?x=1&y=2");

    struct row {
        const char *url, *segment, *expect;
    };
    const row rows[] = {
        {"a", "b", "ab"},
        {"a?x=1", "b", "a/b?x=1"},
        {"a?x=1", "/b", "a/b?x=1"},
        {"a?x=1", "\\b", "a\\b?x=1"},
        {"a?x=1", "", "a/?x=1"},
    };
    for (const row &r : rows) {
        url_buf p(r.url);
        EXPECT_EQ(url_add_path(p.text, r.segment), 0);
        EXPECT_STREQ(p.text, r.expect) << r.url << " + " << r.segment;
    }
}

TEST(UrlQuerySet, FiveHundredItems) {
    url_buf u("d.img");
    for (int i = 0; i < 500; i++) ASSERT_EQ(url_set_query_int_always(u.text, ("k" + std::to_string(i)).c_str(), i), 0);
    EXPECT_EQ(url_get_query_int(u.text, "k499", -1), 499);
    EXPECT_EQ(url_get_query_int(u.text, "k0", -1), 0);
    EXPECT_EQ(url_set_query_int(u.text, "k250", 7, set_exist), 0);
    EXPECT_EQ(url_get_query_int(u.text, "k250", -1), 7);
    EXPECT_EQ(url_del_query(u.text, "k0"), 0);
    EXPECT_FALSE(url_has_query(u.text, "k0"));
    str_map *m = url_get_query_map(u.text);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 499u);
    str_map_free(m);
}

}  // namespace
