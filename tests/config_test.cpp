// The configuration file: the number rule, keys and separators, names and
// their clashes, defaults on every load, the DEBUG4 echo, and files that are
// missing, empty, binary, huge or have overlong lines.
#include <cstring>
#include <string>

#include "app/main_cycle.h"
#include "config/settings.h"
#include "cue_trace.h"
#include "log/event_log.h"
#include "test_support.h"

namespace {

class ConfigTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        reset_station_state();
    }
    // load_settings on a veldar.ini with this content.
    void load(const std::string& content) {
        write_file("veldar.ini", content);
        ASSERT_EQ(load_settings(), 1);
    }
    // The exit code when the load ends the process, or -1 when it returns.
    int load_exit_code(const std::string& content) {
        write_file("veldar.ini", content);
        try {
            load_settings();
        } catch (const ProcessExit& e) {
            exit_text_ = e.fatal_text;
            return e.code;
        }
        return -1;
    }
    std::string exit_text_;
};

TEST(SettingNumber, decimal_rule_reduced_to_sixteen_bits) {
    const struct {
        const char* text;
        int16_t value;
    } cases[] = {
        {"3", 3}, {"+3", 3}, {"3x", 3}, {"3 ", 3}, {"x3", 0}, {"-1", -1}, {"", 0}, {":9", 0},
        {"--3", 0}, {"+-3", 0}, {"- 3", 0}, {" \t\v\f\r\n7", 7}, {"38400", -27136}, {"40000", -25536},
        {"65537", 1}, {"65536", 0}, {"32767", 32767}, {"32768", -32768}, {"-32768", -32768},
        {"-40000", 25536}, {"10000000000000007", 7}, {"007", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(setting_number(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(setting_number(std::string(1000, '9').c_str()), -1);  // 10^1000 - 1 mod 65536
}

TEST_F(ConfigTest, keys_separators_and_values) {
    const struct {
        const char* line;
        const int16_t* field;
        int16_t value;
    } cases[] = {
        {"nc1comm = 3", &nc_table[0].comm, 3},
        {"Nc2CoMm\t=\t4", &nc_table[1].comm, 4},
        {"SOUND = = 0", &settings.sound, 0},
        {"SOUND", &settings.sound, 0},           // no value is 0
        {"KEYDELAY:9", &settings.keydelay, 0},   // ':' is no separator
        {"NC1COMM=3 # COM3", &nc_table[0].comm, 3},
        {"NC1BAUD=38400", &nc_table[0].baud, -27136},
        {"   LINES=50", &settings.lines, 50},
        {"NC4DELAY 25", &nc_table[3].delay, 25},
        {"errlevel=70000", &settings.errlevel, 4464},
        {"NC1COMMX=3", &nc_table[0].comm, 2},    // another key: ignored
        {"=3", &nc_table[0].comm, 2},            // empty key: ignored
        {"-NC1COMM=3", &nc_table[0].comm, 2},
        {"NC1COMM=3\nNC1COMM=4", &nc_table[0].comm, 4},  // last wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        load(std::string(c.line) + "\n");
        EXPECT_EQ(*c.field, c.value);
    }
}

TEST_F(ConfigTest, text_values_are_taken_whole) {
    load("NC1NAME = Mill 1  # lathe\r\neditor=Ed -x  \r\nNC2NAME=mill 1\n");
    EXPECT_STREQ(nc_table[0].name, "Mill 1  ");
    EXPECT_STREQ(nc_table[1].name, "mill 1");
    EXPECT_STREQ(settings.editor, "Ed -x  ");
}

TEST_F(ConfigTest, every_load_restores_the_defaults_except_editor) {
    load("NC1NAME=Mill\nNC3BAUD=4800\nSOUND=0\nLINES=50\nEDITOR=vi\n");
    EXPECT_STREQ(nc_table[0].name, "Mill");
    load("# all lines removed\n");
    const NcRecord nc3 = nc_table[2];
    EXPECT_STREQ(nc_table[0].name, "NC1");
    EXPECT_STREQ(nc3.name, "NC3");
    EXPECT_EQ(nc3.comm, 2);
    EXPECT_EQ(nc3.baud, 9600);
    EXPECT_EQ(nc3.data, 7);
    EXPECT_EQ(nc3.stop, 1);
    EXPECT_EQ(nc3.parity, 2);
    EXPECT_EQ(nc3.transfermode, 0);
    EXPECT_EQ(nc3.delay, 0);
    EXPECT_EQ(nc3.enable, 1);
    const Settings& s = settings;
    EXPECT_EQ(s.foreground, 7);
    EXPECT_EQ(s.background, 1);
    EXPECT_EQ(s.lines, 25);
    EXPECT_EQ(s.interdelay, 0);
    EXPECT_EQ(s.rebuild, 1);
    EXPECT_EQ(s.term, 0);
    EXPECT_EQ(s.restartdelay, 30);
    EXPECT_EQ(s.keytimeout, 60);
    EXPECT_EQ(s.transfertimeout, 10);
    EXPECT_EQ(s.selecttimeout, 120);
    EXPECT_EQ(s.editenable, 1);
    EXPECT_EQ(s.firstlast, 0);
    EXPECT_EQ(s.keydelay, 4);
    EXPECT_EQ(s.sound, 1);
    EXPECT_EQ(s.errlevel, 1);
    EXPECT_STREQ(s.editor, "vi");
    // A missing file restores them too, EDITOR still kept.
    load("SOUND=0\nKEYDELAY=9\n");
    std::filesystem::remove("veldar.ini");
    EXPECT_EQ(load_settings(), 1);
    EXPECT_EQ(settings.keydelay, 4);
    EXPECT_STREQ(settings.editor, "vi");
}

TEST_F(ConfigTest, missing_file_warns_with_cue_and_keeps_defaults) {
    settings.sound = 0;  // loading resets SOUND before it opens the file
    EXPECT_EQ(load_settings(), 1);
    EXPECT_EQ(heard_cues(), "W");
    EXPECT_EQ(log_texts(), "WARNING: Couldn't open config file, using defaults (veldar.ini)\n");
    EXPECT_EQ(nc_table[1].comm, 2);
}

TEST_F(ConfigTest, key_table_lists_the_52_keys_in_order_with_their_defaults) {
    // The first 52, then the keys added since.
    ASSERT_GE(setting_key_count, 52);
    EXPECT_STREQ(setting_keys[0].key, "NC1COMM");
    EXPECT_STREQ(setting_keys[24].key, "NC1NAME");
    EXPECT_STREQ(setting_keys[51].key, "EDITOR");
    int text_keys = 0;
    for (int i = 0; i < setting_key_count; ++i) {
        const SettingKeyInfo& k = setting_keys[i];
        SCOPED_TRACE(k.key);
        EXPECT_NE(k.is_text, k.number != nullptr);
        EXPECT_TRUE(k.meaning && *k.meaning);
        if (i < 52) text_keys += k.is_text;
        // Loading a line with the written default changes nothing.
        if (!k.restored) continue;
        load(std::string(k.key) + "=" + k.default_text + "\n");
        Settings s = settings;
        NcRecord t[4];
        std::memcpy(t, nc_table, sizeof t);
        load("");
        EXPECT_EQ(std::memcmp(&s, &settings, sizeof s), 0);
        EXPECT_EQ(std::memcmp(t, nc_table, sizeof t), 0);
    }
    EXPECT_EQ(text_keys, 5);
}

TEST_F(ConfigTest, rates_outside_the_table_are_refused_with_a_warning) {
    // The echo shows each value as read; the last line of a key counts.
    load("ERRLEVEL=0\nNC1BAUD=38400\nNC2NAME=Mill\nNC2BAUD=14400\nNC3BAUD=115200\nNC3BAUD=57600\n"
         "NC4BAUD=7\nNC4BAUD=110\n");
    EXPECT_EQ(log_texts(),
              "DEBUG4: Got NC1BAUD=-27136\n"
              "DEBUG4: Got NC2NAME=Mill\n"
              "DEBUG4: Got NC2BAUD=14400\n"
              "DEBUG4: Got NC3BAUD=-15872\n"
              "DEBUG4: Got NC3BAUD=-7936\n"
              "DEBUG4: Got NC4BAUD=7\n"
              "DEBUG4: Got NC4BAUD=110\n"
              "WARNING: Unsupported rate NC2BAUD=14400: \"Mill\" runs at 9600\n");
    EXPECT_EQ(heard_cues(), "W");
    EXPECT_EQ(nc_table[1].baud, 14400);  // kept as read; the driver runs it at 9600

    std::filesystem::remove("log.txt");
    test_host_clear_tones();
    load("NC1BAUD=\nNC2BAUD=300\nNC3BAUD=600\nNC4BAUD=2400\n");
    EXPECT_EQ(log_texts(), "WARNING: Unsupported rate NC1BAUD=0: \"NC1\" runs at 9600\n");
    EXPECT_EQ(heard_cues(), "W");
}

TEST_F(ConfigTest, echo_lines_follow_errlevel_as_it_stood_before_each_line) {
    load("NC1COMM=3\nSOUND=1\nNC1BAUD=38400\nNC1NAME=Mill  \nERRLEVEL=0\nEDITOR=ed\nNC2STOP=2\nERRLEVEL=1\n"
         "NC3BAUD=1200\n");
    EXPECT_EQ(log_texts(), "DEBUG4: Got EDITOR=ed\nDEBUG4: Got NC2STOP=2\nDEBUG4: Got ERRLEVEL=1\n");
    std::filesystem::remove("log.txt");
    load("ERRLEVEL=0\nNC1BAUD=38400\nnc3name=Mill  \nsound\n");
    EXPECT_EQ(log_texts(), "DEBUG4: Got NC1BAUD=-27136\nDEBUG4: Got NC3NAME=Mill  \nDEBUG4: Got SOUND=0\n");
}

TEST_F(ConfigTest, names_longer_than_29_are_shortened_and_logged_as_read) {
    // 120 is the longest value a 127-character line can hold: no separator.
    const std::string n29(29, 'a'), n30 = std::string(29, 'b') + "c", n120 = "(" + std::string(118, 'd') + ")";
    load("ERRLEVEL=0\nNC1NAME=" + n29 + "\nNC2NAME=" + n30 + "\nNC3NAME" + n120 + "\n");
    EXPECT_EQ(nc_table[0].name, n29);
    EXPECT_EQ(nc_table[1].name, std::string(29, 'b'));
    EXPECT_EQ(nc_table[2].name, "(" + std::string(28, 'd'));
    EXPECT_EQ(nc_table[3].comm, 2);  // nothing spilled into the next field
    EXPECT_STREQ(nc_table[3].name, "NC4");
    EXPECT_EQ(log_texts(), "DEBUG4: Got NC1NAME=" + n29 + "\nDEBUG4: Got NC2NAME=" + n30 +
                               "\nDEBUG4: Got NC3NAME=" + n120 + "\n");
}

TEST_F(ConfigTest, equal_names_end_the_process_with_code_1) {
    EXPECT_EQ(load_exit_code("NC1NAME=NC2\nNC2NAME=Lathe\n"), 1);  // NC2 still has its default
    EXPECT_EQ(exit_text_, "NC name identical: NC2");
    EXPECT_EQ(log_texts(), "FATAL: NC name identical: NC2\n");
    EXPECT_EQ(heard_cues(), "F");

    EXPECT_EQ(load_exit_code("NC2NAME=Lathe\nNC1NAME=NC2\n"), -1);  // renamed first: fine
    EXPECT_EQ(load_exit_code("NC1NAME=Mill\nNC1NAME=Mill\n"), -1);  // no NC is compared with itself
    EXPECT_EQ(load_exit_code("NC1NAME=Mill\nNC2NAME=mill\nNC3NAME=Mill \n"), -1);  // exact, with case
    // Names that differ only past 29 characters are the same name in the menu.
    const std::string stem(29, 'x');
    EXPECT_EQ(load_exit_code("NC1NAME=" + stem + "1\nNC4NAME=" + stem + "2\n"), 1);
    EXPECT_EQ(exit_text_, "NC name identical: " + stem);
}

TEST_F(ConfigTest, sound_line_silences_a_later_fatal_cue) {
    EXPECT_EQ(load_exit_code("SOUND=0\nNC1NAME=A\nNC2NAME=A\n"), 1);
    EXPECT_TRUE(test_host_tones().empty());
    EXPECT_EQ(test_host_now_ms(), 0);
}

TEST_F(ConfigTest, long_lines_are_read_in_pieces_of_127) {
    const std::string zeros118(118, '0'), zeros119(119, '0');
    load("NC1COMM=" + zeros118 + "3\n");  // 127 characters: one line
    EXPECT_EQ(nc_table[0].comm, 3);
    load("NC1COMM=" + zeros119 + "3\n");  // 128: the 3 starts a line of its own
    EXPECT_EQ(nc_table[0].comm, 0);
    // 1000 characters: the first piece is the EDITOR line, the rest unknown keys.
    load("EDITOR=" + std::string(993, 'e') + "\nNC2COMM=4\n");
    EXPECT_EQ(settings.editor, std::string(120, 'e'));
    EXPECT_EQ(nc_table[1].comm, 4);
    // A piece that happens to start with a key is read as one.
    load(std::string(127, 'x') + "SOUND=0\n");
    EXPECT_EQ(settings.sound, 0);
}

TEST_F(ConfigTest, empty_binary_and_huge_files_load_without_harm) {
    load("");
    EXPECT_EQ(settings.lines, 25);
    EXPECT_TRUE(heard_cues().empty());

    std::string binary;
    for (int i = 0; i < 20000; ++i) binary += char((i * 131 + 7) % 256);
    load(binary);
    EXPECT_LT(std::strlen(settings.editor), sizeof settings.editor);
    for (const auto& nc : nc_table) EXPECT_LT(std::strlen(nc.name), sizeof nc.name);

    std::string huge;
    for (int i = 0; i < 30000; ++i) huge += "# filler line " + std::to_string(i) + "\nKEYDELAY=" + std::to_string(i % 50) + "\n";
    load(huge + "LINES=50\n");
    EXPECT_EQ(settings.keydelay, 29999 % 50);
    EXPECT_EQ(settings.lines, 50);
}

}  // namespace
