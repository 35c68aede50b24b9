// What a load of veldar.ini does not understand is said once per line, with
// the key, the value and what is used; a correct file says nothing new.
#include <string>
#include <vector>

#include "config/setting_checks.h"
#include "config/settings.h"
#include "cue_trace.h"
#include "log/event_log.h"
#include "test_support.h"

namespace {

// Writes small veldar.ini texts into the test's station directory, loads them with the real
// load_settings and compares the WARNING lines of log.txt, and in places the cues heard, with
// exact expectations. The tests go from single bad lines, through the values left in nc_table and
// settings, to correct files and a file of junk. Recorded tones outlast a load, so a test clears
// them before the load whose cues it checks. The last test calls the key matcher directly and
// needs no directory.
class ConfigWarnings : public StationDirTest {
protected:
    // The old log is removed first, so the returned warnings belong to this load alone.
    // load_settings must return 1 even for a file full of bad lines: a warning never makes the
    // load fail.
    std::vector<std::string> load(const std::string& content) {
        write_file("veldar.ini", content);
        std::filesystem::remove("log.txt");
        EXPECT_EQ(load_settings(), 1);
        return logged("WARNING");
    }
};

TEST_F(ConfigWarnings, each_line_not_understood_gets_one_warning) {
    // Numbers wrap at 16 bits, which explains three rows: 70000 - 65536 = 4464, 96000 - 65536 =
    // 30464, an unsupported rate, and 75136 - 65536 = 9600, which would pass for a real rate and
    // so needs its own message. NC3XOFF=17 alone collides because XON is already 17 by default.
    const struct {
        const char* line;
        const char* warning;
    } cases[] = {
        {"NC1BUAD=9600", "Unknown key NC1BUAD in veldar.ini, ignored (the nearest known key is NC1BAUD)"},
        {"RECIEVEIDLE=5", "Unknown key RECIEVEIDLE in veldar.ini, ignored (the nearest known key is RECEIVEIDLE)"},
        {"nc2stopp=1", "Unknown key NC2STOPP in veldar.ini, ignored (the nearest known key is NC2STOP)"},
        {"COLOUR=3", "Unknown key COLOUR in veldar.ini, ignored"},
        {"-NC1COMM=3", "Line not understood in veldar.ini, ignored: -NC1COMM=3"},
        {"NC3PARITY=E", "NC3PARITY=E in veldar.ini is not a number: read as 0"},
        {"NC1CHECK=all", "NC1CHECK=all in veldar.ini is not a number: read as 0"},
        {"KEYTIMEOUT=3x", "KEYTIMEOUT=3x in veldar.ini is not a number: read as 3"},
        {"NC4STOP=3", "NC4STOP=3 in veldar.ini is outside 1 to 2: 1 stop bit is used"},
        {"NC2DATA=9", "NC2DATA=9 in veldar.ini is outside 5 to 8: 7 data bits are used"},
        {"NC1COMM=5", "NC1COMM=5 in veldar.ini is outside 1 to 4: the NC is served on COM1"},
        {"NC1HANDSHAKE=7", "NC1HANDSHAKE=7 in veldar.ini is outside 0 to 3: 0 (XON/XOFF alone) is used"},
        {"NC2HANDSHAKE=-1", "NC2HANDSHAKE=-1 in veldar.ini is outside 0 to 3: 0 (XON/XOFF alone) is used"},
        {"NC1XON=300", "NC1XON=300 in veldar.ini is outside 1 to 255: DC1 (17) is used"},
        {"ERRLEVEL=70000", "ERRLEVEL=70000 in veldar.ini is beyond 16 bits: read as 4464"},
        {"NC2BAUD=96000", "Unsupported rate NC2BAUD=30464: \"NC2\" runs at 9600"},
        {"NC2BAUD=75136", "NC2BAUD=75136 in veldar.ini is not a rate: read as 9600"},
        {"NC1XON=19\nNC1XOFF=19",
         "NC1XON=19 and NC1XOFF=19 in veldar.ini are one character: DC1 (17) and DC3 (19) are used"},
        {"NC3XOFF=17", "NC3XON=17 and NC3XOFF=17 in veldar.ini are one character: DC1 (17) and DC3 (19) are used"},
        {"STATION=hall\xff" "2", "STATION=hall\\xFF2 in veldar.ini is not UTF-8: the host name is used"},
        {"STATION=\xc3\x28", "STATION=\\xC3( in veldar.ini is not UTF-8: the host name is used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test_host_clear_tones();
        // Comparing whole vectors also catches a second, unwanted warning; the XON/XOFF pair spans
        // two lines yet must give just one.
        EXPECT_EQ(load(std::string(c.line) + "\n"), std::vector<std::string>{c.warning});
        EXPECT_EQ(heard_cues(), "W");
    }
}

// A warning does not imply that the stored value changed: stop stays 3 although the message speaks
// of 1 stop bit, while handshake 7 is stored as 0 and the equal XON and XOFF become 17 and 19.
TEST_F(ConfigWarnings, values_stay_as_read_except_those_that_cannot_work) {
    load("NC3PARITY=E\nNC4STOP=3\nNC1CHECK=all\nNC2HANDSHAKE=7\nNC1XON=19\nNC1XOFF=19\nSTATION=a\xff\n");
    EXPECT_EQ(nc_table[2].parity, 0);
    EXPECT_EQ(nc_table[3].stop, 3);
    EXPECT_EQ(nc_table[0].check, 0);
    EXPECT_EQ(nc_table[1].handshake, 0);
    EXPECT_EQ(nc_table[0].xon, 17);
    EXPECT_EQ(nc_table[0].xoff, 19);
    EXPECT_STREQ(settings.station, "");
    // UTF-8 names are kept as they are.
    EXPECT_TRUE(load("STATION=Halle-\xc3\xa4\n").empty());
    EXPECT_STREQ(settings.station, "Halle-\xc3\xa4");
}

TEST_F(ConfigWarnings, a_correct_configuration_logs_nothing_new) {
    const std::string shop = read_file(std::string(VELDAR_SOURCE_DIR) + "/examples/shop/veldar.ini");
    // An unreadable example would leave nothing to load, and the next check would then prove
    // nothing.
    ASSERT_FALSE(shop.empty());
    EXPECT_TRUE(load(shop).empty());
    // Every key at its default, in the file's own separators and comments.
    std::string all = "# every key\n";
    for (int i = 0; i < setting_key_count; ++i)
        all += std::string(setting_keys[i].key) + " = " + setting_keys[i].default_text + "   # as shipped\n";
    test_host_clear_tones();
    // These lines repeat keys already set above, which must not warn either. 115200 does not fit
    // 16 bits but is a supported rate, so it stays silent, as do a key without '=' and an empty
    // name.
    EXPECT_TRUE(load(all + "NC1BAUD=115200\nNC2BAUD=38400\nSOUND\nNC1NAME=\n").empty());
    EXPECT_EQ(heard_cues(), "");
}

TEST_F(ConfigWarnings, a_file_that_is_no_configuration_names_twenty_lines_counts_the_rest_and_beeps_once) {
    std::string junk;
    for (int i = 0; i < 50; ++i) junk += "JUNK" + std::to_string(i) + "=1\n";
    test_host_clear_tones();
    const auto warnings = load(junk + "NC1HANDSHAKE=9\nNC2XON=19\nNC2XOFF=19\n");
    // 20 named junk lines, 2 replaced values and 1 closing count make 23. It has to be an ASSERT,
    // since the indexes below rely on the size.
    ASSERT_EQ(warnings.size(), 23u);
    EXPECT_EQ(warnings[0], "Unknown key JUNK0 in veldar.ini, ignored");
    EXPECT_EQ(warnings[19], "Unknown key JUNK19 in veldar.ini, ignored");
    // Replaced values are named however many lines came before them.
    EXPECT_EQ(warnings[20], "NC1HANDSHAKE=9 in veldar.ini is outside 0 to 3: 0 (XON/XOFF alone) is used");
    EXPECT_EQ(warnings[21], "NC2XON=19 and NC2XOFF=19 in veldar.ini are one character: DC1 (17) and DC3 (19) are used");
    // 50 junk lines less the 20 named leave 30; the count comes last, after the replaced values.
    EXPECT_EQ(warnings[22], "30 more lines of veldar.ini not understood");
    EXPECT_EQ(heard_cues(), "W");
}

// Swapped or dropped letters still find their key. A null result means no key is close enough, and
// the warning then carries no hint, as for COLOUR above.
TEST(NearestSettingKey, slips_find_their_key_and_other_words_do_not) {
    EXPECT_STREQ(nearest_setting_key("NC1BUAD"), "NC1BAUD");
    EXPECT_STREQ(nearest_setting_key("KEYTIMOUT"), "KEYTIMEOUT");
    EXPECT_STREQ(nearest_setting_key("NC1RECEVE"), "NC1RECEIVE");
    EXPECT_EQ(nearest_setting_key("FOO"), nullptr);
    EXPECT_EQ(nearest_setting_key("VERBOSE"), nullptr);
}

}  // namespace
