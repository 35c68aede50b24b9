// The idle menus rest between events instead of passing every KEYDELAY ms.
// The same workshop day on the virtual clock, run once passing and once
// resting: every screen, the log to its time stamps, each program stored
// and every byte sent must be the same, and the resting station must wake
// only a few times a second.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "config/settings.h"
#include "console/keys.h"
#include "lines/lines.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "station/station.h"
#include "test_support.h"

namespace {

const char PUNCHED[] = "%\nO1234 (COVER-EDIT)\nG0 X1.0 Y2.0\nG1 Z-1.0 F100\nM30\n%";

// Few, so that looking at the screen (a timed call, which ends a rest as
// any outside event does) leaves the station's own wake-ups to be tested.
constexpr int64_t SAMPLES_MS[] = {3400, 4400, 6900, 9400, 12400, 15900, 16400, 17900, 18900, 20400};

struct Day {
    std::vector<std::string> screens;  // at SAMPLES_MS
    std::string log;
    std::string stored;
    std::string sent_to_mill_b;
    std::vector<int64_t> mill_b_gaps_us;  // between the characters it received
    std::vector<ToneEvent> tones;
    int64_t ends_us[4] = {-1, -1, -1, -1};  // each NC's reception end
    int64_t punch_end_us[4] = {-1, -1, -1, -1};
    int64_t idle_waits = 0;  // host waits in ten quiet seconds
};

// The first row that differs, rather than two whole screens.
::testing::AssertionResult same_screen(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::istringstream g(got), w(want);
    std::string a, b;
    for (int row = 1; std::getline(w, b); ++row) {
        if (!std::getline(g, a)) a.clear();
        if (a != b) return ::testing::AssertionFailure() << "row " << row << ": \"" << a << "\" instead of \"" << b << "\"";
    }
    return ::testing::AssertionFailure() << "more rows than expected";
}

int64_t ends_us[4];
void note_reception(const ReceptionReport* r) { ends_us[r->nc] = test_host_now_us(); }

class IdleRestTest : public StationDirTest {
protected:
    void push_at(int64_t ms, int key) {
        test_host_at(ms, [key] { test_host_push_key_now(key); });
    }

    // Keys, bytes, files and clock steps at fixed virtual times, so that
    // both runs meet the same world.
    Day live_a_day(bool rest) {
        TearDown();
        SetUp();
        test_host_allow_rest(rest);
        write_file("veldar.ini",
                   "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1RECEIVE=1\r\n"
                   "NC2NAME=MILL-B\r\nNC2COMM=2\r\nNC2BACKGROUND=1\r\nNC2TRANSFERMODE=2\r\nINTERDELAY=300\r\n"
                   "NC3NAME=LATHE-C\r\nNC3COMM=3\r\nNC3RECEIVE=1\r\n"
                   "NC4NAME=ROUTER-D\r\nNC4COMM=4\r\nNC4RECEIVE=1\r\n"
                   "SELECTTIMEOUT=3\r\nRESTARTDELAY=2\r\nRECEIVEIDLE=2\r\n");
        write_file("paths.ini", ":F:progs\\*.nc\r\n");
        // Two programs, INTERDELAY ms apart on the line.
        write_file("progs/bracket.nc",
                   "%\r\nO1001 (BRACKET)\r\nG0 X10.0\r\nM30\r\n%\r\nO1002 (BRACKET-SUB)\r\nG1 Z-3.0 F120\r\nM99\r\n%\r\n");
        write_file("progs/cover.nc", "%\r\nO1010 (COVER)\r\nM30\r\n%\r\n");
        TestNc* nc[5] = {};
        for (int com = 1; com <= 4; ++com) nc[com] = test_nc_attach(com);
        // LATHE-C's adapter is out at the start and at the first try 5 s
        // later; the next try, at 10 s, finds it.
        test_nc_fail_open(nc[3], "No such device");
        test_host_at(4900, [&] { test_nc_fail_open(nc[3], "No such device"); });

        Day day;
        for (int64_t& e : ends_us) e = -1;
        for (int64_t ms : SAMPLES_MS) test_host_at(ms, [&day] { day.screens.push_back(test_host_screen()); });
        test_host_at(300, [] { set_reception_hook(note_reception); });
        // The time of day set at 3.6 s: from then on its seconds begin 0.6 s
        // after those that count the time-outs, and a rest must wake for both.
        test_host_at(3600, [] { test_host_set_time(2026, 3, 2, 12, 0, 0); });
        // The start-up takes some 3 s; then the operator and the NCs.
        push_at(4100, KEY_DOWN);                                  // MILL-B
        test_host_at(4300, [&] { test_nc_punch(nc[1], bytes_of(PUNCHED)); });
        push_at(6100, KEY_ENTER);                                 // its parts
        push_at(6600, 'B');
        push_at(7100, KEY_DOWN);
        push_at(7600, KEY_ENTER);                                 // BRACKET, in the background
        push_at(9100, KEY_ENTER);                                 // its parts again, then nothing:
        // SELECTTIMEOUT takes the station back to the NC menu at 12 s.
        test_host_at(13200, [] { write_file("restart.tmp", ""); });  // found at 14 s
        test_host_at(16100, [] { test_host_step_calendar(3600); });  // a manual `date`
        // ROUTER-D's program has no end marker: RECEIVEIDLE ends it at 19.3 s,
        // and its cue lasts past the next second.
        test_host_at(17300, [&] { test_nc_punch(nc[4], bytes_of("O2000 (NO-END)\nM30\n")); });
        // Meanwhile the Lines screen, until SELECTTIMEOUT takes it away.
        push_at(17050, KEY_PREFIX);
        push_at(17100, KEY_F6);
        int64_t waits_before = 0;
        test_host_at(21000, [&] { waits_before = test_host_wait_count(); });
        test_host_at(31000, [&] { day.idle_waits = test_host_wait_count() - waits_before; });
        push_at(31100, KEY_PREFIX);
        push_at(31200, KEY_F4);
        EXPECT_EQ(run_main_cycle(), 0);

        day.log = read_file("log.txt");
        day.stored = read_file("received/nc1/o1234.nc");
        day.sent_to_mill_b = test_nc_received_text(nc[2]);
        day.tones = test_host_tones();
        const std::vector<int64_t>& at = test_nc_receive_times_us(nc[2]);
        for (size_t i = 1; i < at.size(); ++i) day.mill_b_gaps_us.push_back(at[i] - at[i - 1]);
        for (int n = 0; n < 4; ++n) {
            day.ends_us[n] = ends_us[n];
            day.punch_end_us[n] = test_nc_last_sent_us(nc[n + 1]);
        }
        return day;
    }
};

TEST_F(IdleRestTest, a_resting_station_does_what_a_passing_one_does_waking_only_for_events) {
    const Day passing = live_a_day(false);
    const Day resting = live_a_day(true);

    ASSERT_EQ(resting.screens.size(), passing.screens.size());
    for (size_t i = 0; i < passing.screens.size(); ++i)
        EXPECT_TRUE(same_screen(resting.screens[i], passing.screens[i])) << "at " << SAMPLES_MS[i] << " ms";
    EXPECT_EQ(resting.log, passing.log);
    // The same cues, each begun as soon (a pass every KEYDELAY ms comes a
    // few ms after what it finds).
    ASSERT_EQ(resting.tones.size(), passing.tones.size());
    for (size_t i = 0; i < passing.tones.size(); ++i) {
        EXPECT_EQ(resting.tones[i].freq, passing.tones[i].freq);
        EXPECT_LE(std::abs(resting.tones[i].ms - passing.tones[i].ms), 10) << "tone " << i;
    }
    EXPECT_EQ(resting.sent_to_mill_b, passing.sent_to_mill_b);
    EXPECT_EQ(resting.mill_b_gaps_us, passing.mill_b_gaps_us);
    EXPECT_EQ(resting.stored, passing.stored);

    // The day held what it was meant to: each kind of wake-up was met.
    EXPECT_EQ(passing.stored, "%\r\nO1234 (COVER-EDIT)\r\nG0 X1.0 Y2.0\r\nG1 Z-1.0 F100\r\nM30\r\n%\r\n");
    EXPECT_NE(passing.sent_to_mill_b.find("O1002 (BRACKET-SUB)"), std::string::npos);
    EXPECT_GT(*std::max_element(passing.mill_b_gaps_us.begin(), passing.mill_b_gaps_us.end()), 300000);
    for (const char* text : {"Receive: line back on COM3", "Restarting", "Transfering \"BRACKET\" to \"MILL-B\""})
        EXPECT_NE(passing.log.find(text), std::string::npos) << text;
    EXPECT_NE(passing.screens[2].find("Part Number:│B"), std::string::npos);          // 6.9 s
    EXPECT_NE(passing.screens[3].find("Part Number:│ "), std::string::npos);          // 9.4 s
    EXPECT_NE(passing.screens[4].find("Transfer to which NC"), std::string::npos);    // 12.4 s
    EXPECT_NE(passing.screens[6].find("1:00:12 pm"), std::string::npos);              // 16.4 s, after the step
    EXPECT_NE(passing.screens[7].find("receiving, 24 bytes"), std::string::npos);     // 17.9 s, the Lines screen

    // A program's end is declared as soon either way: within 100 ms of its
    // marker, or of RECEIVEIDLE's 2 s of silence.
    for (const Day* d : {&passing, &resting}) {
        EXPECT_GE(d->ends_us[0] - d->punch_end_us[0], 0);
        EXPECT_LE(d->ends_us[0] - d->punch_end_us[0], 100000);
        EXPECT_GE(d->ends_us[3] - d->punch_end_us[3], 2000000);
        EXPECT_LE(d->ends_us[3] - d->punch_end_us[3], 2100000);
    }
    // Quiet: a pass at each second of either clock (its KEYDELAY pause and
    // its rest), not one every few ms.
    EXPECT_LE(resting.idle_waits, 2 * 2 * 10);
    EXPECT_GT(passing.idle_waits, 1000);
}

TEST_F(IdleRestTest, the_scripted_operator_is_heard_at_once_by_a_resting_station) {
    test_host_allow_rest(true);
    write_file("veldar.ini", "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC2NAME=MILL-B\r\nNC2COMM=2\r\nSOUND=0\r\n");
    write_file("paths.ini", ":F:progs\\*.nc\r\n");
    write_file("progs/cover.nc", "%\r\nO1010 (COVER)\r\nM30\r\n%\r\n");
    std::vector<int64_t> typed_ms;
    test_host_wait_ms(4000);
    for (int key : {KEY_DOWN, KEY_ENTER, KEY_ESC}) {
        test_host_type_key(key, 300);
        test_host_script([&typed_ms] { typed_ms.push_back(test_host_now_ms()); }, 0);
    }
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(test_host_script_left(), 0u);
    // Each key 300 ms after the station was seen waiting, not at the next
    // second's pass.
    ASSERT_EQ(typed_ms.size(), 3u);
    EXPECT_LE(typed_ms[1] - typed_ms[0], 350);
    EXPECT_LE(typed_ms[2] - typed_ms[1], 350);
    EXPECT_EQ(current_nc, 1);  // MILL-B's parts were shown
}

}  // namespace

namespace {

// A background transfer held in XOFF (a feed hold, no NCnHOLDTIMEOUT) rests
// as the menus do: a wait at each second, and the XON that ends the hold is
// heard at once, the rest of the program following.
TEST_F(IdleRestTest, a_line_held_in_xoff_rests_until_its_xon) {
    test_host_allow_rest(true);
    write_file("veldar.ini", "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1BACKGROUND=1\r\nSOUND=0\r\n");
    write_file("paths.ini", ":F:progs\\*.nc\r\n");
    std::string program = "%\r\nO1001 (BRACKET)\r\n";
    for (int i = 0; i < 2000; ++i) program += "G1 X" + std::to_string(i) + ".0\r\n";
    program += "M30\r\n%\r\n";
    write_file("progs/bracket.nc", program);
    TestNc* nc = test_nc_attach(1);
    // The feed hold: XOFF after 500 characters, XON 300 s later.
    int64_t xon_at_ms = 0;
    test_nc_on_receive(nc, [&](TestNc* n, uint8_t, size_t index) {
        if (index != 499) return;
        test_nc_send(n, {19});
        xon_at_ms = test_host_now_ms() + 300000;
        test_nc_send(n, {17}, xon_at_ms);
    });
    for (int key : {int(KEY_ENTER), int('B'), int(KEY_DOWN), int(KEY_ENTER)}) test_host_type_key(key);
    int64_t waits_before = 0, waits_held = 0;
    test_host_at(100000, [&] { waits_before = test_host_wait_count(); });
    test_host_at(200000, [&] { waits_held = test_host_wait_count() - waits_before; });
    test_host_at(400000, [] { test_host_push_key_now(KEY_PREFIX); });
    test_host_at(400100, [] { test_host_push_key_now(KEY_F4); });
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(test_nc_received_text(nc), sent_for(program));
    // A wait at each second of either clock, not one every KEYDELAY ms.
    EXPECT_LE(waits_held, 2 * 2 * 100);
    const auto& times = test_nc_receive_times_us(nc);
    ASSERT_GT(times.size(), 600u);
    EXPECT_LT(times[510] - xon_at_ms * 1000, 20000) << "the XON was heard late";
}

}  // namespace
