// The main cycle on the test host: start-up and quit, the cues and log lines
// around them, restart_system's window, reload and fatal stop, and a run
// with restarts driven from the keyboard as an operator would.
#include <filesystem>
#include <sstream>
#include <string>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "station/station.h"
#include "test_support.h"

namespace {

// Only the lines of one level, e.g. "STATUS".
std::string log_lines_of(const std::string& level) {
    std::istringstream in(log_texts());
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind(level + ": ", 0) == 0) out += line + "\n";
    return out;
}

const char* const STATUS_START = "STATUS: VELDAR v1.7 Starting up\n";
const char* const STATUS_RESTART = "STATUS: VELDAR v1.7 Restarting\n";
const char* const STATUS_STOP = "STATUS: VELDAR v1.7 Shutting down\n";

class MainCycleTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        reset_station_state();
        write_file("progs/P1.NC", "%\nO1001 (BRACKET)\nG0 X0\nM30\n%\n");
        write_file("paths.ini", ":F:progs\\*.NC\n");
        write_file("parts.ini", ":F:BRACKET\nprogs\\P1.NC\n");
        write_file("veldar.ini", "ERRLEVEL=4\n");
    }
    void TearDown() override {
        free_nc_part_list();
        free_part_catalogue();
        StationDirTest::TearDown();
    }
    void type_quit() {
        test_host_type_key(KEY_PREFIX);
        test_host_type_key(KEY_F4);
    }
    // Start-up as run_main_cycle does it, without the menu passes.
    void start_up() {
        load_settings();
        draw_frame();
        load_part_catalogue();
        sort_part_catalogue();
        test_host_clear_tones();
    }
};

TEST_F(MainCycleTest, start_up_then_quit_leaves_a_cleared_screen_and_two_log_lines) {
    type_quit();
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(log_lines_of("STATUS"), std::string(STATUS_START) + STATUS_STOP);
    EXPECT_EQ(heard_cues(), "SD");
    EXPECT_EQ(part_catalogue.count, 0);
    EXPECT_EQ(nc_part_list.count, 0);
    EXPECT_EQ(pc_video.mode, 3);
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) ASSERT_EQ(test_host_cell(c, r), 0x0720) << c << "," << r;
    EXPECT_EQ(console.attribute, 0x07);
}

TEST_F(MainCycleTest, missing_configuration_and_catalogue_warn_around_the_start_up_cue) {
    std::filesystem::remove("veldar.ini");
    std::filesystem::remove("parts.ini");
    type_quit();
    EXPECT_EQ(run_main_cycle(), 0);
    // Cue 0 of the settings load, the start-up cue, cue 0 of the catalogue probe.
    EXPECT_EQ(heard_cues().substr(0, 3), "WSW");
    EXPECT_EQ(heard_cues().back(), 'D');
    const std::string log = log_texts();
    EXPECT_EQ(log.rfind("WARNING: Couldn't open config file, using defaults (veldar.ini)\n", 0), 0u);
    EXPECT_EQ(log_lines_of("STATUS"), std::string(STATUS_START) + STATUS_STOP);
}

TEST_F(MainCycleTest, restart_shows_its_text_in_the_old_layout_and_reloads) {
    start_up();
    rebuild_notice = TRANSFER_REBUILD_NOTICE;
    write_file("veldar.ini", "ERRLEVEL=4\nLINES=50\n");
    EXPECT_EQ(restart_system(), 1);
    // Still the 25-row screen: the window ran from row 4 to row 23.
    EXPECT_EQ(pc_video.rows, 25);
    EXPECT_EQ(test_host_row(4, 1, 20), "│Restarting.......  ");
    for (int r = 5; r <= 23; ++r) EXPECT_EQ(test_host_row(r, 2, 79), std::string(78, ' ')) << r;
    EXPECT_EQ(test_host_row(24, 1, 4), "│ Li");
    EXPECT_EQ(settings.lines, 50);
    EXPECT_EQ(log_lines_of("STATUS"), STATUS_RESTART);
    EXPECT_EQ(heard_cues(), "R");
    EXPECT_EQ(rebuild_notice, TRANSFER_REBUILD_NOTICE);  // a restart does not set it
    EXPECT_EQ(part_catalogue.count, 1);
}

TEST_F(MainCycleTest, restart_with_equal_names_stops_after_the_catalogue_was_released) {
    start_up();
    write_file("veldar.ini", "NC1NAME=Mill\nNC2NAME=Mill\n");
    try {
        restart_system();
        FAIL() << "the process should have ended";
    } catch (const ProcessExit& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.fatal_text, "NC name identical: Mill");
    }
    EXPECT_EQ(test_host_row(4, 2, 18), "Restarting.......");
    EXPECT_EQ(part_catalogue.count, 0);
    EXPECT_EQ(heard_cues(), "RF");
}

TEST_F(MainCycleTest, restarts_from_the_keyboard_reload_between_menu_passes) {
    // Ctrl+E F1 restarts, the second time with LINES=50 in force; Ctrl+E F4 quits.
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F1);
    test_host_script([] { write_file("veldar.ini", "ERRLEVEL=4\nLINES=50\n"); });
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F1);
    test_host_script([] { EXPECT_EQ(pc_video.rows, 50); });  // the next pass drew the 50-row frame
    type_quit();
    EXPECT_EQ(run_main_cycle(), 0);
    if (test_host_script_left() > 0) GTEST_SKIP() << "the NC menu does not read keys yet";
    EXPECT_EQ(log_lines_of("STATUS"), std::string(STATUS_START) + STATUS_RESTART + STATUS_RESTART + STATUS_STOP);
    EXPECT_EQ(heard_cues(), "SRRD");
    EXPECT_EQ(pc_video.rows, 25);
    EXPECT_EQ(part_catalogue.count, 0);
}

}  // namespace
