// The whole station on the test host: the real main cycle from start-up to
// shut-down, with an operator at the keyboard and four in-process NCs on the
// COM ports. Each scenario reads as what the operator does, and checks the
// screen, what the NCs received, the log and the tones.
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "station/station.h"
#include "test_support.h"

namespace {

const char BRACKET_PROGRAM[] = "%\r\nO1001 (BRACKET)\r\nG0 X10.0 Y10.0\r\nG1 Z-3.0 F120\r\nM30\r\n%\r\n";
// What an NC receives for it: no '%' from the file, LF line ends, a closing '%'.
const char BRACKET_SENT[] = "\nO1001 (BRACKET)\nG0 X10.0 Y10.0\nG1 Z-3.0 F120\nM30\n\n%";

class ScenarioTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        write_file("veldar.ini",
                   "NC1NAME=MILL-A\r\nNC1COMM=1\r\n"
                   "NC2NAME=MILL-B\r\nNC2COMM=2\r\n"
                   "NC3NAME=LATHE-C\r\nNC3COMM=3\r\n"
                   "NC4NAME=ROUTER-D\r\nNC4COMM=4\r\nNC4BAUD=19200\r\nNC4DATA=8\r\nNC4PARITY=0\r\n");
        write_file("paths.ini", ":3:progs\\mill\\*.nc\r\n:4:progs\\lathe\\*.nc\r\n");
        write_file("progs/mill/bracket.nc", BRACKET_PROGRAM);
        write_file("progs/mill/bracket2.nc", "%\r\nO1002 (BRACKET-LONG)\r\nM30\r\n%\r\n");
        write_file("progs/mill/cover.nc", "%\r\nO1010 (COVER)\r\nM30\r\n%\r\n");
        write_file("progs/lathe/flange.nc", "%\r\nO2001 (FLANGE)\r\nM30\r\n%\r\n");
        for (int com = 1; com <= 4; ++com) nc_[com] = test_nc_attach(com);
    }
    void add_config(const std::string& lines) {
        write_file("veldar.ini", read_file("veldar.ini") + lines);
    }
    void type(const std::vector<int>& keys) {
        for (int k : keys) test_host_type_key(k);
    }
    void quit() { type({KEY_PREFIX, KEY_F4}); }
    // Looks at the screen when the operator would next type.
    void look(std::string* into) {
        test_host_script([into] { *into = test_host_screen(); });
    }
    int run() {
        int code = run_main_cycle();
        EXPECT_EQ(test_host_script_left(), 0u) << "the station stopped reading keys too early";
        return code;
    }
    std::string received(int com) { return test_nc_received_text(nc_[com]); }
    TestNc* nc_[5] = {};
};

bool shows(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }

// Row of a screen text (1-based) as test_host_screen gives it.
std::string row_of(const std::string& screen, int row) {
    size_t at = 0;
    for (int r = 1; r < row; ++r) at = screen.find('\n', at) + 1;
    return screen.substr(at, screen.find('\n', at) - at);
}

TEST_F(ScenarioTest, bracket_goes_to_mill_b_and_the_menu_comes_back) {
    std::string menu, narrowed, after;
    look(&menu);
    type({KEY_DOWN, KEY_ENTER, 'b', 'r'});
    look(&narrowed);
    type({KEY_DOWN, KEY_ENTER});
    look(&after);
    quit();
    EXPECT_EQ(run(), 0);

    EXPECT_TRUE(shows(menu, "Transfer to which NC"));
    EXPECT_TRUE(shows(row_of(menu, 11), "MILL-A"));
    EXPECT_TRUE(shows(row_of(menu, 14), "ROUTER-D"));
    EXPECT_TRUE(shows(narrowed, "Part Number:│BR"));
    EXPECT_TRUE(shows(narrowed, "BRACKET-LONG"));
    EXPECT_FALSE(shows(narrowed, "COVER"));
    // Back in the menu, MILL-B still highlighted.
    EXPECT_TRUE(shows(after, "Transfer to which NC"));
    EXPECT_EQ(current_nc, 1);

    EXPECT_EQ(received(2), BRACKET_SENT);
    EXPECT_EQ(received(1), "");
    EXPECT_EQ(received(3), "");
    EXPECT_EQ(received(4), "");
    LineFraming framing = test_nc_framing(nc_[2]);
    EXPECT_EQ(framing.bps, 9600);
    EXPECT_EQ(framing.data_bits, 7);
    EXPECT_EQ(framing.parity, Parity::EVEN);
    EXPECT_EQ(logged("STATUS"), (std::vector<std::string>{"VELDAR v1.7 Starting up",
                                                          "Transfering \"BRACKET\" to \"MILL-B\" on COM2",
                                                          "VELDAR v1.7 Shutting down"}));
    // Start-up, the missing catalogue, the finished transfer, shut-down.
    EXPECT_EQ(heard_cues(), "SWTD");
    EXPECT_TRUE(file_exists("parts.ini"));
    // The shut-down leaves a cleared 80 x 25 screen, light grey on black.
    EXPECT_EQ(pc_video.rows, 25);
    EXPECT_EQ(test_host_cell(1, 1), 0x0720);
}

TEST_F(ScenarioTest, restart_by_trigger_file_while_the_menu_waits) {
    std::string before;
    look(&before);
    // RESTARTDELAY 30: the first pass looked at once, the next look 30 s later.
    test_host_at(test_host_now_ms() + 5000, [] {
        std::remove("parts.ini");
        write_file("restart.tmp", "");
    });
    test_host_wait_ms(40000);
    std::string after;
    look(&after);
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(file_exists("restart.tmp"));
    EXPECT_TRUE(file_exists("parts.ini"));
    EXPECT_EQ(logged("STATUS"), (std::vector<std::string>{"VELDAR v1.7 Starting up", "VELDAR v1.7 Restarting",
                                                          "VELDAR v1.7 Shutting down"}));
    EXPECT_STREQ(rebuild_notice, RESTART_REBUILD_NOTICE);
    EXPECT_EQ(heard_cues(), "SWRD");
    EXPECT_TRUE(shows(after, "Transfer to which NC"));
}

TEST_F(ScenarioTest, restart_and_rebuild_from_the_keyboard) {
    // F1 from the part selection screen, F2 from the NC menu.
    type({KEY_ENTER, KEY_PREFIX, KEY_F1});
    std::string after_f1;
    look(&after_f1);
    type({KEY_PREFIX, KEY_F2});
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(logged("STATUS"), (std::vector<std::string>{"VELDAR v1.7 Starting up", "VELDAR v1.7 Restarting",
                                                          "VELDAR v1.7 Restarting", "VELDAR v1.7 Shutting down"}));
    // The catalogue was rebuilt twice: at start-up and after F2.
    EXPECT_EQ(logged("WARNING"), (std::vector<std::string>{"Could not open part list, Rebuilding...",
                                                           "Could not open part list, Rebuilding..."}));
    EXPECT_STREQ(rebuild_notice, STARTUP_REBUILD_NOTICE);
    // The start-up probe warns of the missing file; a restart's rebuild does not.
    EXPECT_EQ(heard_cues(), "SWRRD");
    EXPECT_TRUE(shows(after_f1, "Transfer to which NC"));
    EXPECT_TRUE(file_exists("parts.ini"));
}

TEST_F(ScenarioTest, quit_at_the_first_menu) {
    add_config("SOUND=0\r\n");
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(logged("STATUS"), (std::vector<std::string>{"VELDAR v1.7 Starting up", "VELDAR v1.7 Shutting down"}));
    EXPECT_TRUE(test_host_tones().empty());
    for (int com = 1; com <= 4; ++com) EXPECT_EQ(received(com), "") << com;
}

TEST_F(ScenarioTest, selection_time_out_goes_back_to_the_menu) {
    type({KEY_ENTER, 'c'});
    std::string part_screen, later;
    look(&part_screen);
    test_host_wait_ms(125000);
    look(&later);
    quit();
    int64_t start = test_host_now_ms();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(shows(part_screen, "Part Number:│C"));
    EXPECT_TRUE(shows(later, "Transfer to which NC"));
    EXPECT_GE(test_host_now_ms() - start, 125000);
    EXPECT_EQ(received(1), "");
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"Could not open part list, Rebuilding..."});
}

TEST_F(ScenarioTest, one_enabled_nc_goes_straight_to_its_parts) {
    add_config("NC1ENABLE=0\r\nNC2ENABLE=0\r\nNC4ENABLE=0\r\n");
    std::string first, again;
    look(&first);
    type({KEY_ENTER, KEY_ENTER});  // highlight FLANGE, send it
    look(&again);
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(shows(first, "Transfer to which NC"));
    EXPECT_TRUE(shows(first, "FLANGE"));
    EXPECT_TRUE(shows(again, "Part Number:"));
    EXPECT_EQ(received(3), "\nO2001 (FLANGE)\nM30\n\n%");
    EXPECT_EQ(current_nc, 2);
    EXPECT_EQ(heard_cues(), "SWTD");
}

TEST_F(ScenarioTest, nc_without_parts) {
    // ROUTER-D may receive nothing: Enter shows the menu again, quietly.
    std::string after;
    type({KEY_UP, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    look(&after);
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(shows(after, "Transfer to which NC"));
    EXPECT_EQ(current_nc, 3);
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"Could not open part list, Rebuilding..."});
    EXPECT_EQ(heard_cues(), "SWD");
}

TEST_F(ScenarioTest, only_enabled_nc_without_parts_waits_and_still_quits) {
    add_config("NC1ENABLE=0\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\n");
    std::string waiting;
    test_host_wait_ms(3000);
    look(&waiting);
    quit();
    int64_t start = test_host_now_ms();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(shows(waiting, "No parts for ROUTER-D. Waiting for a restart."));
    // It waited in idle passes, not in a loop of menu calls.
    EXPECT_GE(test_host_now_ms() - start, 3000);
    EXPECT_EQ(heard_cues(), "SWD");
}

}  // namespace
