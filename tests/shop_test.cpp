// The shop page's parts that need no server: shop.ini, the users file and
// its hashes, sessions and the login limit, the stations' JSON, the HTML
// escaping, the Machines table and the checks on paths from a request.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "shop/shop_access.h"
#include "shop/shop_config.h"
#include "shop/shop_html.h"
#include "shop/shop_json.h"
#include "shop/shop_machines.h"
#include "shop/shop_users.h"
#include "shop/shop_vault.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Calls the shop's parts directly with literal texts and compares what comes back. Times are
// passed in as plain numbers, so expiry is tested without waiting. The tests share no state: the
// users tests each work in a directory of their own, and the others build their objects afresh.
// BASE goes in front of most configuration texts to supply the keys every configuration needs, so
// a refusal can only come from the lines a case adds.
const char BASE[] = "USERS=users\nVAULT=clone\nVAULTREMOTE=git://127.0.0.1/vault.git\n";

TEST(ShopConfig, keys_read_as_a_station_reads_its_own) {
    ShopConfig c;
    std::string why;
    // Key case varies on purpose (mqtt, Cert, KEY), as do the blanks around the equals sign. The
    // trailing # remark and the blanks before it must not end up in the value.
    ASSERT_TRUE(parse_shop_config(std::string(BASE) + "mqtt = 10.0.0.5:8883  # the hall's broker\nMQTTVERSION=5\n"
                                  "Cert=/etc/ssl/shop.pem\nKEY=shop.key\nLISTEN=0.0.0.0:443\nCOLOUR=7\n",
                                  "/srv/shop", &c, &why))
        << why;
    EXPECT_EQ(c.mqtt, "10.0.0.5:8883");
    EXPECT_EQ(c.mqttversion, 5);
    EXPECT_EQ(c.cert, "/etc/ssl/shop.pem");
    EXPECT_EQ(c.key, "/srv/shop/shop.key");  // relative to shop.ini
    EXPECT_EQ(c.users, "/srv/shop/users");
    EXPECT_EQ(c.host, "0.0.0.0");
    EXPECT_EQ(c.port, 443);
    // An unknown key is no failure: parsing still succeeds and leaves one warning naming the key.
    // The count is asserted because the next line indexes the list.
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_NE(c.warnings[0].find("COLOUR"), std::string::npos);
}

TEST(ShopConfig, plain_http_only_on_loopback_and_every_needed_key) {
    // why is a piece of the expected message and goes unused when ok is true. The
    // 127.0.0.1.example.com row catches a loopback check that compares only the start of the host,
    // and 99999 lies above the highest port, 65535.
    struct Case {
        const char* text;
        bool ok;
        const char* why;
    } cases[] = {
        {"", true, ""},  // 127.0.0.1:8443 by default, plain for a test
        {"LISTEN=127.0.0.1:18443\n", true, ""},
        {"LISTEN=[::1]:8443\n", true, ""},
        {"LISTEN=localhost:8443\n", true, ""},
        {"LISTEN=0.0.0.0:8443\n", false, "CERT is empty"},
        {"LISTEN=192.168.1.4:8443\n", false, "CERT is empty"},
        {"LISTEN=127.0.0.1.example.com:8443\n", false, "CERT is empty"},
        {"LISTEN=0.0.0.0:8443\nCERT=c.pem\n", false, "CERT and KEY"},
        {"LISTEN=0.0.0.0:8443\nCERT=c.pem\nKEY=k.pem\n", true, ""},
        {"LISTEN=127.0.0.1\n", false, "LISTEN"},
        {"LISTEN=127.0.0.1:99999\n", false, "LISTEN"},
    };
    for (const Case& k : cases) {
        ShopConfig c;
        std::string why;
        EXPECT_EQ(parse_shop_config(std::string(BASE) + k.text, ".", &c, &why), k.ok) << k.text;
        if (!k.ok) {
            EXPECT_NE(why.find(k.why), std::string::npos) << k.text << ": " << why;
        }
    }
    ShopConfig c;
    std::string why;
    // BASE is left out here because it would supply USERS; the other two keys are present, so the
    // message has to name the missing one.
    EXPECT_FALSE(parse_shop_config("VAULT=clone\nVAULTREMOTE=x\n", ".", &c, &why));
    EXPECT_NE(why.find("USERS"), std::string::npos);
}

TEST(ShopConfig, the_example_shop_ini_loads_without_a_warning) {
    ShopConfig c;
    std::string why;
    ASSERT_TRUE(load_shop_config(std::string(VELDAR_SOURCE_DIR) + "/examples/shop-page/shop.ini", &c, &why)) << why;
    // The streamed text is evaluated only when the expectation fails, so warnings[0] is not
    // touched while the list is empty.
    EXPECT_TRUE(c.warnings.empty()) << c.warnings[0];
    EXPECT_FALSE(c.plain_http());
    EXPECT_EQ(c.mqttversion, 5);
    EXPECT_EQ(c.vaultfetch, 60);
}

// Gives each test an empty directory and a path for a users file that does not exist yet; the
// first successful shop_add_user has to create it.
class ShopUsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/veldar-shop-users-XXXXXX";
        dir_ = mkdtemp(tmpl);
        file_ = dir_ + "/users";
    }
    // Runs even when an ASSERT ends the test body early, so the directory goes either way.
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_, file_;
};

TEST_F(ShopUsersTest, adduser_hashes_with_argon2id_and_changes_a_user_in_place) {
    std::string why;
    ASSERT_TRUE(shop_add_user(file_, "anna", "programmer", "first secret", &why)) << why;
    ASSERT_TRUE(shop_add_user(file_, "ben", "viewer", "ben's secret", &why)) << why;
    std::string text = read_file(file_);
    EXPECT_NE(text.find("anna:programmer:$argon2id$"), std::string::npos);
    EXPECT_EQ(text.find("first secret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone,
    // as the file holds password hashes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Built before the second round of shop_add_user and kept across it, so the later checks show
    // that a running page takes up a changed file without a new object.
    ShopUsers users(file_);
    ShopRole role;
    EXPECT_TRUE(users.check("anna", "first secret", &role));
    EXPECT_EQ(role, ShopRole::programmer);
    EXPECT_FALSE(users.check("anna", "first secreT", &role));
    EXPECT_FALSE(users.check("nobody", "first secret", &role));

    // A new password and role replace the old line; the file is read again.
    ASSERT_TRUE(shop_add_user(file_, "anna", "viewer", "second secret", &why)) << why;
    EXPECT_FALSE(users.check("anna", "first secret", &role));
    EXPECT_TRUE(users.check("anna", "second secret", &role));
    EXPECT_EQ(role, ShopRole::viewer);
    EXPECT_TRUE(users.check("ben", "ben's secret", &role));
    // The old line must be gone, not merely followed by a newer one; ben's check just above shows
    // that the rewrite kept the other users.
    EXPECT_EQ(read_file(file_).find("anna:programmer"), std::string::npos);
}

TEST_F(ShopUsersTest, yescrypt_lines_are_taken_and_weaker_hashes_are_not) {
    struct crypt_data data {};
    // With a count of 0 and no random bytes given, the library picks its default cost and draws
    // the salt itself.
    const char* salt = crypt_gensalt_rn("$y$", 0, nullptr, 0, data.setting, sizeof data.setting);
    ASSERT_NE(salt, nullptr);
    // crypt_rn returns a pointer into data, so the result is copied to a string before the MD5
    // call below overwrites it.
    std::string yes = crypt_rn("pass word 1", salt, &data, sizeof data);
    ASSERT_EQ(yes.rfind("$y$", 0), 0u);
    std::string md5 = crypt_rn("pass word 1", "$1$abcdefgh", &data, sizeof data);
    // fred carries the same good hash as carl, so only his role can get him refused. That carl
    // still logs in shows that bad lines do not spoil the rest of the file.
    write_file(file_, "carl:programmer:" + yes + "\ndora:viewer:" + md5 + "\neve:viewer:pass word 1\n"
                      "bad name:viewer:" + yes + "\nfred:admin:" + yes + "\n");
    ShopUsers users(file_);
    ShopRole role;
    EXPECT_TRUE(users.check("carl", "pass word 1", &role));
    EXPECT_FALSE(users.check("carl", "pass word 2", &role));
    EXPECT_FALSE(users.check("dora", "pass word 1", &role));  // MD5 crypt
    EXPECT_FALSE(users.check("eve", "pass word 1", &role));   // in the clear
    EXPECT_FALSE(users.check("fred", "pass word 1", &role));  // no such role
}

TEST_F(ShopUsersTest, adduser_refuses_what_would_break_the_file) {
    // A colon would shift the fields of a line and a newline would start another one. "short" has
    // 5 characters, below the minimum of 8.
    struct Case {
        const char* name;
        const char* role;
        const char* password;
        const char* why;
    } cases[] = {
        {"a:b", "viewer", "long enough", "user name"},
        {"", "viewer", "long enough", "user name"},
        {"anna\n", "viewer", "long enough", "user name"},
        {"anna", "admin", "long enough", "role"},
        {"anna", "viewer", "short", "8 characters"},
    };
    for (const Case& k : cases) {
        std::string why;
        EXPECT_FALSE(shop_add_user(file_, k.name, k.role, k.password, &why)) << k.name;
        EXPECT_NE(why.find(k.why), std::string::npos) << why;
    }
    // Refusals must come before any write: after five of them the file has not even been created.
    EXPECT_FALSE(fs::exists(file_));
}

TEST(ShopAccess, sessions_end_after_a_day_idle_and_tokens_are_unique) {
    ShopSessions sessions;
    std::string a = sessions.open("anna", ShopRole::programmer, 1000);
    std::string b = sessions.open("anna", ShopRole::programmer, 1000);
    ASSERT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    ShopSession s;
    // One second before the limit the session is still found, and this use restarts its idle time
    // at 1000 + IDLE_S - 1. The next find of a comes IDLE_S - 1 later and passes, while b, unused
    // since 1000, has expired by then.
    ASSERT_TRUE(sessions.find(a, 1000 + ShopSessions::IDLE_S - 1, &s));
    EXPECT_EQ(s.user, "anna");
    EXPECT_EQ(s.csrf.size(), 64u);
    EXPECT_NE(s.csrf, a);
    EXPECT_TRUE(sessions.find(a, 1000 + 2 * ShopSessions::IDLE_S - 2, &s));  // use moves it on
    EXPECT_FALSE(sessions.find(b, 1000 + 2 * ShopSessions::IDLE_S - 2, &s));
    // A live page's look does not keep a session going.
    EXPECT_TRUE(sessions.alive(a, 1000 + 3 * ShopSessions::IDLE_S - 3));
    // The last find was at 1000 + 2 * IDLE_S - 2, which is IDLE_S + 2 ago. Had the alive call
    // above counted as use, only 3 seconds would have passed and this would be true.
    EXPECT_FALSE(sessions.alive(a, 1000 + 3 * ShopSessions::IDLE_S));
    sessions.close(a);
    // The time goes back to 1000, where idling alone would not end the session, so closing it has
    // to be the reason.
    EXPECT_FALSE(sessions.find(a, 1000, &s));
    EXPECT_FALSE(sessions.alive(a, 1000));
    EXPECT_FALSE(sessions.find("", 1000, &s));
    // Two empty tokens must not match, or a request without a token would equal a session without
    // one.
    EXPECT_FALSE(shop_tokens_equal("", ""));
    EXPECT_FALSE(shop_tokens_equal(s.csrf, s.csrf.substr(1)));
}

TEST(ShopAccess, failed_logins_block_the_address_and_the_name_for_the_window) {
    ShopLoginLimit limit;
    // Each try is still allowed before its own failure is recorded, so the block begins with
    // failure number MAX_FAILURES and not one earlier.
    for (int i = 0; i < ShopLoginLimit::MAX_FAILURES; ++i) {
        EXPECT_TRUE(limit.allowed("10.0.0.1", "anna", 100 + i));
        limit.failed("10.0.0.1", "anna", 100 + i);
    }
    EXPECT_FALSE(limit.allowed("10.0.0.1", "ben", 110));   // the address
    EXPECT_FALSE(limit.allowed("10.0.0.2", "anna", 110));  // the name, from elsewhere
    EXPECT_TRUE(limit.allowed("10.0.0.2", "ben", 110));
    // The oldest failure, at 100, is exactly WINDOW_S old here and no longer counts, which lifts
    // the block even though later failures are more recent.
    EXPECT_TRUE(limit.allowed("10.0.0.1", "anna", 100 + ShopLoginLimit::WINDOW_S));
}

TEST(ShopJson, flat_objects_only) {
    ShopJsonObject o;
    ASSERT_TRUE(shop_parse_flat_json(R"({"name":"MILL-A","com":2,"size":null,"part":"A\"<b>\u00e9\ud83d\ude00"})", &o));
    EXPECT_EQ(o["name"], "MILL-A");
    EXPECT_EQ(o["com"], "2");
    EXPECT_EQ(o["size"], "null");
    EXPECT_EQ(o["part"], "A\"<b>\xc3\xa9\xf0\x9f\x98\x80");
    ASSERT_TRUE(shop_parse_flat_json(R"({"a":"x\u0000y"})", &o));
    // The length is given because a string built from the literal alone would end at the NUL.
    EXPECT_EQ(o["a"], std::string("x\0y", 3));
    // Besides nesting, these cover text after the object, an unknown escape, half a surrogate
    // pair, a raw newline in a string and an integer too large for 64 bits.
    for (const char* bad : {"", "{", "[]", "{\"a\":{}}", "{\"a\":[1]}", "{\"a\":1}x", "{\"a\":\"\\q\"}",
                            "{\"a\":\"\\ud800\"}", "{\"a\":1.5}", "{\"a\":true}", "{a:1}", "{\"a\":\"x\ny\"}",
                            "{\"a\":99999999999999999999999}"})
        EXPECT_FALSE(shop_parse_flat_json(bad, &o)) << bad;
}

TEST(ShopHtml, outside_text_shows_as_text) {
    // Control characters map to the pictures at U+2400 plus their code, so ESC (0x1b) becomes
    // U+241B. Invalid UTF-8 gives one U+FFFD per byte: two for ff fe, three for the encoded
    // surrogate.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
        {std::string("x\0y", 3), "x\xe2\x90\x80y"},  // NUL as its picture
        {"\x1b[2J", "\xe2\x90\x9b[2J"},
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc3\xa9 ../../etc/passwd", "\xc3\xa9 ../../etc/passwd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is no UTF-8
    };
    for (const Case& k : cases) EXPECT_EQ(html_text(k.in), k.out) << k.in;
    // The slash is escaped too, so the result stays a single part of a URL; é is escaped byte by
    // byte.
    EXPECT_EQ(url_part("a b/&?=\xc3\xa9"), "a%20b%2F%26%3F%3D%C3%A9");
}

TEST(ShopMachines, states_status_and_what_is_dropped) {
    ShopMachines m;
    std::string why;
    EXPECT_EQ(m.apply("veldar/hall-1/nc2/state", R"({"name":"MILL-B","state":"sending","part":"BRACKET"})", &why),
              ShopMessage::state);
    EXPECT_EQ(m.apply("veldar/hall-1/status", "online", &why), ShopMessage::status);
    EXPECT_EQ(m.apply("veldar/hall-1/events", R"({"kind":"send"})", &why), ShopMessage::event);
    // ignored is for topics that are not the table's concern, whatever they carry; dropped,
    // further down, is for a known topic with an unusable payload.
    EXPECT_EQ(m.apply("veldar/hall-1/nc5/state", "{}", &why), ShopMessage::ignored);
    EXPECT_EQ(m.apply("veldar/hall-1/nc1/state/x", "{}", &why), ShopMessage::ignored);
    EXPECT_EQ(m.apply("other/hall-1/status", "online", &why), ShopMessage::ignored);
    uint64_t before = 0;
    // Only the state message made a row. The call also stores the table's change mark in before,
    // to compare with after the bad messages.
    ASSERT_EQ(m.rows(0, &before).size(), 1u);

    struct Bad {
        std::string topic, payload, why;
    } bad[] = {
        {"veldar/hall-1/nc1/state", "\x01\x02garbage", "JSON"},
        {"veldar/hall-1/nc1/state", std::string(10 * 1024 * 1024, '{'), "bytes"},
        {"veldar/hall-1/status", "maybe", "online"},
        {"veldar/hall-1/events", "not json", "JSON"},
    };
    for (const Bad& b : bad) {
        // Cleared so that a message left from the previous case cannot satisfy the search below.
        why.clear();
        EXPECT_EQ(m.apply(b.topic, b.payload, &why), ShopMessage::dropped) << b.why;
        EXPECT_NE(why.find(b.why), std::string::npos) << why;
    }
    uint64_t after = 0;
    EXPECT_EQ(m.rows(0, &after).size(), 1u);
    EXPECT_EQ(after, before);  // nothing dropped touched the table

    // Offline: every NC of the station changes, and only those.
    m.apply("veldar/hall-2/nc1/state", R"({"name":"LATHE"})", &why);
    uint64_t mark = 0;
    // The mark is taken after hall-2's row was added, so rows(mark) returns only what the offline
    // message changes.
    m.rows(0, &mark);
    m.apply("veldar/hall-1/status", "offline", &why);
    std::vector<ShopNcRow> changed = m.rows(mark, nullptr);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].station, "hall-1");
    EXPECT_FALSE(changed[0].online);
    // One status message moves the mark by exactly one.
    EXPECT_EQ(m.wait(mark, 0), mark + 1);
}

TEST(ShopVaultPaths, a_path_or_revision_from_a_request_stays_inside_the_vault) {
    for (const char* ok : {"o1011.nc", "mills/bracket.nc", "a b/c-d_e.NC", "x/.hidden"})
        EXPECT_TRUE(shop_program_path_ok(ok)) << ok;
    // Built as std::string because a plain char pointer would cut "a\0b" down to "a", which is a
    // valid path. "-n" could be read as an option by a command, and "HEAD:x" is git's way of
    // writing a revision with a path.
    for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../secret", "mills/../../x", "mills/./x", "mills//x", "mills/",
                            "-n", "a\\b", "HEAD:x", std::string("a\0b", 3), "a\nb", std::string(256, 'a')})
        EXPECT_FALSE(shop_program_path_ok(bad)) << bad;
    EXPECT_TRUE(shop_commit_ok("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_TRUE(shop_commit_ok("abcdef1"));
    // Length and alphabet both count: 3 digits are too few, 41 are one too many, and capitals are
    // refused although they are hexadecimal. Branch names and HEAD are no commits here.
    for (const char* bad : {"abc", "HEAD", "main", "--output=x", "ABCDEF1", "0123456789abcdef0123456789abcdef012345678"})
        EXPECT_FALSE(shop_commit_ok(bad)) << bad;
}

}  // namespace
