// The emulated PC's DOS services and the test host's operator and clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "console/console.h"
#include "pc/pc.h"
#include "test_support.h"

namespace {

using PcFilesTest = StationDirTest;

TEST_F(PcFilesTest, text_mode_reads_crlf_as_lf_and_stops_at_ctrl_z) {
    write_file("a.txt", "one\r\ntwo\rthree\n\x1Arest");
    PcFile* f = pc_fopen("a.txt", "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    for (int c; (c = pc_fgetc(f)) >= 0;) got += char(c);
    EXPECT_EQ(got, "one\ntwo\rthree\n");
    EXPECT_EQ(pc_fgetc(f), -1);  // stays at the end
    pc_rewind(f);
    char buf[8];
    ASSERT_NE(pc_fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "one\n");
    ASSERT_NE(pc_fgets(buf, 5, f), nullptr);  // at most size - 1 characters
    EXPECT_STREQ(buf, "two\r");
    pc_fclose(f);
}

TEST_F(PcFilesTest, text_mode_writes_lf_as_crlf_and_appends) {
    PcFile* f = pc_fopen("log.txt", "a");
    ASSERT_NE(f, nullptr);
    pc_fprintf(f, "%s=%d\n", "x", 5);
    pc_fclose(f);
    f = pc_fopen("log.txt", "a");
    pc_fputs("y\n", f);
    pc_fclose(f);
    EXPECT_EQ(read_file("log.txt"), "x=5\r\ny\r\n");
    EXPECT_EQ(pc_fopen("missing.txt", "r"), nullptr);
    std::filesystem::create_directory("parts.ini");
    EXPECT_EQ(pc_fopen("parts.ini", "r"), nullptr);  // a directory is no file
    EXPECT_EQ(pc_fopen("", "r"), nullptr);
}

TEST_F(PcFilesTest, backslash_names_a_directory) {
    write_file("progs/sub/p1.nc", "%\n");
    PcFile* f = pc_fopen("progs\\sub\\p1.nc", "r");
    ASSERT_NE(f, nullptr);
    pc_fclose(f);
}

TEST_F(PcFilesTest, del_removes_the_named_file_and_never_what_a_link_points_to) {
    write_file("keep.ini", "precious");
    ASSERT_EQ(symlink("keep.ini", "restart.tmp"), 0);
    run_command("del restart.tmp");
    EXPECT_FALSE(file_exists("restart.tmp"));
    EXPECT_EQ(read_file("keep.ini"), "precious");
    write_file("parts.ini", "x");
    run_command("DEL parts.ini");
    EXPECT_FALSE(file_exists("parts.ini"));
    std::filesystem::create_directory("d");
    EXPECT_EQ(run_command("del d"), -1);
    EXPECT_TRUE(file_exists("d"));
}

TEST_F(PcFilesTest, commands_other_than_the_built_in_ones_never_reach_a_shell) {
    EXPECT_EQ(run_command("touch pwned"), -1);
    EXPECT_EQ(run_command("del x; touch pwned"), -1);
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists("x; touch pwned"));
}

TEST_F(PcFilesTest, the_editor_gets_the_file_as_its_own_argument) {
    run_editor("vi -n", "progs/a b;$(x).nc");
    ASSERT_EQ(test_host_editor_runs().size(), 1u);
    EXPECT_EQ(test_host_editor_runs()[0].editor, "vi -n");
    EXPECT_EQ(test_host_editor_runs()[0].file, "progs/a b;$(x).nc");
    run_editor("vi", "progs\\sub\\p1.nc");  // a DOS path reaches the editor as a host path
    EXPECT_EQ(test_host_editor_runs()[1].file, "progs/sub/p1.nc");
}

class TestHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_host_install();
        console_reset();
    }
};

TEST_F(TestHostTest, a_scripted_key_is_typed_only_when_the_station_waits) {
    test_host_type_key('x');
    // A flush at screen entry looks once and finds nothing...
    while (key_pressed()) get_key_byte();
    // ... the screen draws, then waits in passes of key look and pause.
    put_text("screen");
    int passes = 0;
    while (!key_pressed() && passes < 100) {
        pause_ms(4);
        ++passes;
    }
    ASSERT_LT(passes, 100);
    EXPECT_GT(passes, 2);  // the operator takes a moment
    EXPECT_EQ(get_key_byte(), 'x');
}

TEST_F(TestHostTest, a_busy_key_wait_receives_scripted_keys_too) {
    test_host_type_key(317, 50);
    int64_t t0 = test_host_now_ms();
    while (!key_pressed()) now_seconds();
    EXPECT_GE(test_host_now_ms() - t0, 50);
    EXPECT_EQ(get_key_byte(), 0);
    EXPECT_EQ(get_key_byte(), 61);
}

TEST_F(TestHostTest, pauses_advance_virtual_time_and_run_timed_events) {
    bool fired = false;
    test_host_at(1500, [&] { fired = true; });
    pause_ms(1000);
    EXPECT_FALSE(fired);
    EXPECT_EQ(test_host_now_ms(), 1000);
    pause_ms(1000);
    EXPECT_TRUE(fired);
    EXPECT_EQ(test_host_now_ms(), 2000);
}

TEST_F(TestHostTest, tones_are_recorded_with_their_virtual_time) {
    tone_on(800);
    pause_ms(600);
    tone_off();
    ASSERT_EQ(test_host_tones().size(), 2u);
    EXPECT_EQ(test_host_tones()[0].freq, 800);
    EXPECT_EQ(test_host_tones()[1].ms - test_host_tones()[0].ms, 600);
    EXPECT_EQ(test_host_tones()[1].freq, 0);
}

TEST_F(TestHostTest, bios_ticks_run_at_the_timer_rate) {
    test_host_set_time(2026, 3, 2, 0, 0, 0);
    uint32_t t0 = pc_bios_ticks();
    pause_ms(10000);
    uint32_t t1 = pc_bios_ticks();
    EXPECT_EQ(t1 - t0, 182u);
}

TEST_F(TestHostTest, setting_the_calendar_moves_the_time_of_day_but_no_interval) {
    pause_ms(1500);
    const int32_t seconds = now_seconds();
    const uint32_t timer = pc_timer_ticks();
    test_host_set_time(2026, 3, 2, 23, 59, 0);  // 13 h 44 min on
    pause_ms(1000);
    EXPECT_EQ(now_seconds() - seconds, 1);
    EXPECT_GE(pc_timer_ticks() - timer, 18u);
    EXPECT_LE(pc_timer_ticks() - timer, 19u);
    TimeRecord t{};
    get_clock(&t);
    EXPECT_EQ(t.hour * 60 + t.minute, 23 * 60 + 59);
    // The BIOS count is the time of day: 23:59:01 and a little.
    const uint32_t at_23_59_01 = uint32_t(int64_t(23 * 3600 + 59 * 60 + 1) * 1193182 / 65536);
    EXPECT_GE(pc_bios_ticks(), at_23_59_01);
    EXPECT_LE(pc_bios_ticks(), at_23_59_01 + 19);
}

// A host that wakes every wait 150 us late, as a loaded machine does.
int64_t late_clock_us;
int64_t late_now() { return late_clock_us; }
void late_local_time(int64_t us, struct tm* out) {
    time_t t = time_t(us / 1000000);
    gmtime_r(&t, out);
}
void late_wait_until(int64_t deadline_us) { late_clock_us = std::max(late_clock_us, deadline_us) + 150; }
void late_idle_poll(int64_t) { late_clock_us += 10; }
void late_nothing() {}
void late_present(bool) {}
void late_tone(int) {}
int late_editor(const char*, const char*) { return -1; }
[[noreturn]] void late_exit(int, const char*) { std::abort(); }
const PcHost LATE_HOST = {"late",       late_now,       late_now,     late_local_time, late_wait_until, late_idle_poll,
                          late_nothing, late_present,   late_tone,    late_editor,     late_exit};

TEST_F(TestHostTest, pauses_back_to_back_keep_to_their_sum_on_a_host_that_wakes_late) {
    late_clock_us = 1000000000;
    pc_install_host(&LATE_HOST);
    // 600 steps of 1 ms, as a tone sweep makes them: late once, not 600 times.
    int64_t start = late_clock_us;
    for (int i = 0; i < 600; ++i) pc_pause_ms(1);
    EXPECT_EQ(late_clock_us - start, 600 * 1000 + 150);
    // A pause after a poll runs its whole length from its call.
    pc_idle(INT64_MAX);
    start = late_clock_us;
    pc_pause_ms(4);
    EXPECT_EQ(late_clock_us - start, 4000 + 150);
    // A short hold-up of the host (5 ms) is made up by the next steps, a
    // long one (25 ms) is not.
    start = late_clock_us - 150;
    late_clock_us += 5000;
    for (int i = 0; i < 10; ++i) pc_pause_ms(1);
    EXPECT_EQ(late_clock_us - start, 10 * 1000 + 150);
    late_clock_us += 25000;
    start = late_clock_us;
    pc_pause_ms(1);
    EXPECT_EQ(late_clock_us - start, 1000 + 150);
    test_host_install();
}

TEST_F(TestHostTest, the_time_limit_stops_a_station_that_never_ends) {
    test_host_set_time_limit_ms(5000);
    EXPECT_THROW(
        for (;;) pause_ms(1000), VirtualTimeLimit);
}

TEST_F(TestHostTest, ports_where_nothing_answers_read_ff) {
    EXPECT_EQ(pc_inb(0x378), 0xFF);
    pc_outb(0x378, 1);  // no device: nothing happens
}

}  // namespace
