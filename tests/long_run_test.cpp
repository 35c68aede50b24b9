// The station over long runs on the virtual clock: a thousand restarts by
// trigger file, a thousand transfers, and a week of idle passes across seven
// midnights. Memory in use must not grow (LeakSanitizer also checks for
// leaks at the end of the run), and the clock, the log's dates and the
// time-outs must not drift.
#include <malloc.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/keys.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "station/station.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Heap bytes the process holds right now.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

int count_lines(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LongRunTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        write_file("paths.ini", ":3:progs\\*.nc\r\n");
        write_file("progs/bracket.nc", PROGRAM);
        write_file("parts.ini", ":3:BRACKET\r\nprogs\\bracket.nc\r\n:3:COVER\r\nprogs\\cover.nc\r\n");
        write_file("progs/cover.nc", "%\r\nO1010 (COVER)\r\nM30\r\n%\r\n");
    }
    static constexpr const char* PROGRAM = "%\r\nO1001 (BRACKET)\r\nG0 X10.0 Y10.0\r\nM30\r\n%\r\n";
};

// Each step of the operator's script puts the next one in place when it
// runs, so the script itself holds the same memory all through the run.
struct Chain {
    std::function<void(int)> step;  // gets the step number, from 1
    int steps = 0;
    int done = 0;
    void start(int n) {
        steps = n;
        next();
    }
    void next() {
        test_host_script([this] {
            ++done;
            step(done);
            if (done < steps) next();
        });
    }
};

// Restart after restart by trigger file from the NC menu (RESTARTDELAY 0:
// every pass looks). Catalogue, settings and the per-NC list are released
// and taken again each time.
TEST_F(LongRunTest, thousand_restarts_by_trigger_file) {
    write_file("veldar.ini", "SOUND=0\r\nRESTARTDELAY=0\r\nERRLEVEL=4\r\nNC1NAME=MILL\r\nNC2NAME=LATHE\r\n"
                             "NC3ENABLE=0\r\nNC4ENABLE=0\r\n");
    size_t after_10 = 0, after_1000 = 0;
    Chain chain;
    chain.step = [&](int n) {
        if (n == 11) after_10 = heap_in_use();
        if (n == 1001) {
            after_1000 = heap_in_use();
            test_host_type_key(KEY_PREFIX);
            test_host_type_key(KEY_F4);
            return;
        }
        write_file("restart.tmp", "");
    };
    chain.start(1001);
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(test_host_script_left(), 0u);
    EXPECT_EQ(count_lines(read_file("log.txt"), "STATUS: VELDAR v1.7 Restarting"), 1000);
    EXPECT_FALSE(file_exists("restart.tmp"));
    std::printf("[ figures  ] heap in use after 10 restarts %zu bytes, after 1000 %zu bytes\n", after_10, after_1000);
    EXPECT_LE(after_1000, after_10);
}

// A thousand transfers of the same part, each checked byte for byte as it
// comes in; the heap after the 1000th is what it was after the 10th.
TEST_F(LongRunTest, thousand_transfers) {
    write_file("veldar.ini", "SOUND=0\r\nNC1NAME=MILL\r\nNC1COMM=2\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n");
    TestNc* nc = test_nc_attach(2);
    const std::string sent = "\nO1001 (BRACKET)\nG0 X10.0 Y10.0\nM30\n\n%";
    size_t after_10 = 0, after_1000 = 0;
    int whole = 0;
    Chain chain;
    chain.step = [&](int n) {
        // What the last transfer brought, if there was one.
        if (n > 1) whole += test_nc_received_text(nc) == sent;
        test_nc_clear_received(nc);
        if (n == 11) after_10 = heap_in_use();
        if (n == 1001) {
            after_1000 = heap_in_use();
            test_host_type_key(KEY_PREFIX);
            test_host_type_key(KEY_F4);
            return;
        }
        // BRACKET is the first part: Enter highlights it, Enter sends it.
        test_host_type_key(KEY_ENTER);
        test_host_type_key(KEY_ENTER);
    };
    chain.start(1001);
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(test_host_script_left(), 0u);
    EXPECT_EQ(whole, 1000);
    EXPECT_EQ(count_lines(read_file("log.txt"), "STATUS: Transfering \"BRACKET\" to \"MILL\" on COM2"), 1000);
    std::printf("[ figures  ] heap in use after 10 transfers %zu bytes, after 1000 %zu bytes\n", after_10, after_1000);
    EXPECT_LE(after_1000, after_10);
}

// The clock row as the frame shows it: " h:mm:ss am " in columns 67 to 79,
// noon and after pm.
std::string clock_text(int hour, int minute, int second) {
    int h = hour > 12 ? hour - 12 : hour == 0 ? 12 : hour;
    char out[16];
    std::snprintf(out, sizeof out, " %2d:%02d:%02d %s ", h, minute, second, hour >= 12 ? "pm" : "am");
    return out;
}

// A week of idle passes in the part screen (one NC enabled), starting on a
// Saturday morning. Every hour the frame's clock shows the time of the last
// pass, which is never more than one pass behind the clock, and the BIOS
// tick count is that of the time since midnight. On even nights the trigger
// file is created ten seconds before midnight and the restart is logged
// with the date that goes with its time; on odd nights a key typed 90 s
// before midnight makes the part screen time out 120 s later, after midnight.
TEST_F(LongRunTest, week_of_idle_passes_across_midnights) {
    // A longer pause per pass than the default 4 ms: it changes how often
    // the passes run, not what each does.
    constexpr int KEYDELAY = 1000;
    write_file("veldar.ini", "SOUND=0\r\nERRLEVEL=4\r\nKEYDELAY=" + std::to_string(KEYDELAY) +
                                 "\r\nNC1NAME=MILL\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n");
    test_host_set_time(2026, 3, 7, 9, 30, 0);
    test_host_set_time_limit_ms(int64_t(8) * 24 * 3600 * 1000);
    const int64_t day_ms = int64_t(24) * 3600 * 1000;
    const int64_t to_midnight_ms = (int64_t(14) * 3600 + 30 * 60) * 1000;  // 09:30 to 24:00

    int hourly_checks = 0, clock_ok = 0, ticks_ok = 0;
    for (int hour = 1; hour <= 7 * 24; ++hour) {
        test_host_at(int64_t(hour) * 3600 * 1000 + 1234, [&, hour] {
            ++hourly_checks;
            const ShownTime& s = last_shown_time;
            if (test_host_row(24, 67, 79) == clock_text(s.hour, s.minute, s.second)) ++clock_ok;
            struct tm now {};
            int hundredths = 0;
            pc_local_time(&now, &hundredths);
            int shown = s.hour * 3600 + s.minute * 60 + s.second;
            int actual = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
            int behind = (actual - shown + 86400) % 86400;
            if (behind > KEYDELAY / 1000 + 1) ADD_FAILURE() << "clock " << behind << " s behind at hour " << hour;
            int64_t since_midnight_us = int64_t(actual) * 1000000 + int64_t(hundredths) * 10000;
            uint32_t expected = uint32_t(since_midnight_us * 1193182 / 65536 / 1000000);
            uint32_t ticks = pc_bios_ticks();
            if (ticks >= expected && ticks <= expected + 1) ++ticks_ok;
        });
    }
    int typed_before = 0, cleared_after = 0;
    auto field_shows_b = [] { return test_host_screen().find("Part Number:│B") != std::string::npos; };
    for (int night = 0; night < 7; ++night) {
        int64_t midnight = to_midnight_ms + night * day_ms;
        if (night % 2 == 0) {
            test_host_at(midnight - 10000, [] { write_file("restart.tmp", ""); });
            continue;
        }
        test_host_at(midnight - 90000, [] { test_host_push_key_now('B'); });
        test_host_at(midnight + 28000, [&] { typed_before += field_shows_b(); });
        test_host_at(midnight + 30000 + 2 * KEYDELAY + 1500, [&] { cleared_after += !field_shows_b(); });
    }
    size_t heap_day_1 = 0, heap_day_7 = 0;
    test_host_at(day_ms, [&heap_day_1] { heap_day_1 = heap_in_use(); });
    test_host_at(7 * day_ms, [&heap_day_7] { heap_day_7 = heap_in_use(); });
    // Quit on the next Saturday afternoon.
    test_host_at(7 * day_ms + 3600 * 1000, [] {
        test_host_type_key(KEY_PREFIX);
        test_host_type_key(KEY_F4);
    });
    EXPECT_EQ(run_main_cycle(), 0);

    EXPECT_EQ(hourly_checks, 7 * 24);
    EXPECT_EQ(clock_ok, 7 * 24);
    EXPECT_EQ(ticks_ok, 7 * 24);
    EXPECT_EQ(typed_before, 3);
    EXPECT_EQ(cleared_after, 3);
    // Four restarts, each logged just before or just after midnight with the date of its time.
    std::istringstream log(read_file("log.txt"));
    std::string line;
    int restarts = 0;
    while (std::getline(log, line)) {
        if (line.find("STATUS: VELDAR v1.7 Restarting") == std::string::npos) continue;
        std::string date = line.substr(0, 8), time = line.substr(9, 6);  // yyyymmdd-hhmmss
        char eve[9], day[9];
        std::snprintf(eve, sizeof eve, "202603%02d", 7 + 2 * restarts);
        std::snprintf(day, sizeof day, "202603%02d", 8 + 2 * restarts);
        bool before = date == eve && time >= "235950";
        bool after = date == day && time <= "000031";
        EXPECT_TRUE(before || after) << line;
        ++restarts;
    }
    EXPECT_EQ(restarts, 4);
    std::printf("[ figures  ] heap in use after day 1 %zu bytes, after day 7 %zu bytes\n", heap_day_1, heap_day_7);
    EXPECT_LE(heap_day_7, heap_day_1);
}

}  // namespace
