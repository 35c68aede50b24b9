// Background transfers on the test host: the real main cycle, an operator
// starting transfers to several NCs one after the other from the menus, and
// in-process NCs that hold, drop or stop reading the line meanwhile.
#include <algorithm>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "status/status.h"
#include "test_support.h"

namespace {

// A program of n blocks, CR LF line ends as stored.
std::string program(const std::string& o, const std::string& part, int blocks) {
    std::string p = "%\r\n" + o + " (" + part + ")\r\n";
    for (int i = 0; i < blocks; ++i) p += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i * 2) + ".5\r\n";
    return p + "M30\r\n%\r\n";
}

class BackgroundTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        config_ =
            "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1BACKGROUND=1\r\n"
            "NC2NAME=MILL-B\r\nNC2COMM=2\r\nNC2BACKGROUND=1\r\n"
            "NC3NAME=LATHE-C\r\nNC3COMM=3\r\nNC3BACKGROUND=1\r\n"
            "NC4NAME=ROUTER-D\r\nNC4COMM=4\r\nNC4BAUD=19200\r\nNC4DATA=8\r\nNC4PARITY=0\r\nNC4BACKGROUND=1\r\n"
            "SOUND=1\r\nERRLEVEL=0\r\n";
        write_file("paths.ini", ":F:progs\\*.nc\r\n");
        for (int i = 1; i <= 4; ++i) {
            std::string n = std::to_string(i);
            programs_[i] = program("O100" + n, "PART-" + n, 150);
            write_file("progs/part" + n + ".nc", programs_[i]);
        }
        for (int com = 1; com <= 4; ++com) nc_[com] = test_nc_attach(com);
    }
    // From the NC menu with NC1 highlighted: NC k (1 to 4), part k.
    void send_part(int nc, int part, int downs_from_current) {
        for (int i = 0; i < downs_from_current; ++i) test_host_type_key(KEY_DOWN);
        test_host_type_key(KEY_ENTER);
        test_host_type_text(("PART-" + std::to_string(part)).c_str());
        test_host_type_key(KEY_DOWN);
        test_host_type_key(KEY_ENTER);
        (void)nc;
    }
    void start_all_four() {
        send_part(1, 1, 0);
        send_part(2, 2, 1);
        send_part(3, 3, 1);
        send_part(4, 4, 1);
    }
    // Quits after wait_ms; with transfers still running, confirms the quit.
    int run_until_quit(int64_t wait_ms, const std::string& more = "", bool confirm = false) {
        int code = run_station_until_quit(config_ + more, wait_ms, confirm);
        EXPECT_EQ(test_host_script_left(), 0u) << "the station stopped reading keys too early";
        return code;
    }
    std::string received(int com) { return test_nc_received_text(nc_[com]); }
    bool logged_line(const char* level, const std::string& text) {
        std::vector<std::string> lines = logged(level);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    std::string config_;
    std::string programs_[5];
    TestNc* nc_[5] = {};
};

TEST_F(BackgroundTest, four_lines_send_at_once_and_each_gets_what_the_foreground_sends) {
    start_all_four();
    EXPECT_EQ(run_until_quit(15000), 0);
    for (int com = 1; com <= 4; ++com) {
        SCOPED_TRACE(com);
        EXPECT_EQ(received(com), sent_for(programs_[com]));
    }
    // All four on the wire at once: the last started before the first ended.
    EXPECT_LT(test_nc_receive_times_us(nc_[4]).front(), test_nc_receive_times_us(nc_[1]).back());
    for (int com = 1; com <= 4; ++com) {
        std::string n = std::to_string(com);
        const char* names[] = {"", "MILL-A", "MILL-B", "LATHE-C", "ROUTER-D"};
        std::string tag = std::string(" (\"") + names[com] + "\" on COM" + n + ")";
        EXPECT_TRUE(logged_line("STATUS", "Transfering \"PART-" + n + "\" to \"" + names[com] + "\" on COM" + n));
        EXPECT_TRUE(logged_line("STATUS", "Finish transfering \"PART-" + n + "\" to \"" + names[com] + "\" on COM" + n));
        EXPECT_TRUE(logged_line("DEBUG2", "MSG5 Opened serial port. COM" + n + tag));
        EXPECT_TRUE(logged_line("DEBUG2", "MSG7 Sent program 1 of 1" + tag));
        EXPECT_TRUE(logged_line("DEBUG2", "MSG12 Closed serial port. COM" + n + tag));
    }
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"Could not open part list, Rebuilding..."});
    // Each finished cue ends with its own NC's two tones.
    EXPECT_EQ(heard_cues(), "SWTTTTD");
}

TEST_F(BackgroundTest, the_rules_of_the_foreground_engine_hold_in_the_background) {
    // Two programs, the first sent last, LF CR line ends, a leader, a pause.
    const std::string file =
        "%\r\nO1000 (PART-1)\r\nG00 X0\r\nM30\r\nO2000\r\nG01 X5\r\nM30\r\n%\r\n";
    write_file("progs/part1.nc", file);
    send_part(1, 1, 0);
    EXPECT_EQ(run_until_quit(8000, "FIRSTLAST=1\r\nTERM=1\r\nNC1LEADER=3\r\nNC1TRANSFERMODE=2\r\nINTERDELAY=500\r\n"), 0);
    const std::string nuls(3, '\0');
    EXPECT_EQ(received(1), nuls + "\n\rO2000\n\rG01 X5\n\rM30\n\r\n\r\n\rO1000 (PART-1)\n\rG00 X0\n\rM30\n\r%" + nuls);
    // The pause of INTERDELAY before the second program, after the first had gone.
    const auto& times = test_nc_receive_times_us(nc_[1]);
    const std::string got = received(1);
    size_t o1000 = got.find("O1000");
    EXPECT_GE(times[o1000] - times[o1000 - 1], 500000);
    EXPECT_TRUE(logged_line("DEBUG2", "MSG7 Sent program 1 of 2 (\"MILL-A\" on COM1)"));
    EXPECT_TRUE(logged_line("DEBUG2", "MSG7 Sent program 2 of 2 (\"MILL-A\" on COM1)"));
}

TEST_F(BackgroundTest, xoff_stops_the_line_within_two_characters_and_xon_goes_on) {
    int64_t xoff_at_us = 0, xon_at_ms = 0;
    test_nc_on_receive(nc_[2], [&](TestNc* nc, uint8_t, size_t index) {
        if (index != 999) return;
        xoff_at_us = test_host_now_us();
        xon_at_ms = test_host_now_ms() + 30000;  // longer than TRANSFERTIMEOUT: holds wait for ever
        test_nc_send(nc, {19});
        test_nc_send(nc, {'j', 19, 'k'}, test_host_now_ms() + 100);
        test_nc_send(nc, {17}, xon_at_ms);
    });
    send_part(2, 2, 1);
    EXPECT_EQ(run_until_quit(50000), 0);
    EXPECT_EQ(received(2), sent_for(programs_[2]));
    const auto& times = test_nc_receive_times_us(nc_[2]);
    int overshoot = 0;
    for (size_t i = 1000; i < times.size(); ++i)
        if (times[i] < xon_at_ms * 1000 && times[i] > xoff_at_us + 2000) ++overshoot;
    EXPECT_LE(overshoot, 2);
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"Could not open part list, Rebuilding..."});
}

TEST_F(BackgroundTest, each_ending_stopped_line_lost_hold_time_out_and_m30) {
    // NC1 holds for ever in XOFF: its NCnHOLDTIMEOUT ends it.
    test_nc_on_receive(nc_[1], [](TestNc* nc, uint8_t, size_t index) {
        if (index == 500) test_nc_send(nc, {19});
    });
    // NC2's line goes away mid-program.
    test_nc_on_receive(nc_[2], [](TestNc* nc, uint8_t, size_t index) {
        if (index == 800) test_nc_hang_up(nc);
    });
    // NC3 stops reading after M30 and holds the line in XOFF.
    test_nc_on_receive(nc_[3], [this](TestNc* nc, uint8_t, size_t index) {
        if (index + 1 == sent_for(programs_[3]).size() - 3) test_nc_send(nc, {19});
    });
    // NC4 drops its line right after the M30's line end.
    test_nc_on_receive(nc_[4], [this](TestNc* nc, uint8_t, size_t index) {
        if (index + 1 == sent_for(programs_[4]).size() - 2) test_nc_hang_up(nc);
    });
    start_all_four();
    EXPECT_EQ(run_until_quit(40000, "NC1HOLDTIMEOUT=20\r\nAUDIT=1\r\n"), 0);

    EXPECT_TRUE(logged_line("WARNING", "Transfer timed out. (\"MILL-A\" on COM1)"));
    EXPECT_TRUE(logged_line("DEBUG2", "MSG10 Closed serial port. COM1 (\"MILL-A\" on COM1)"));
    EXPECT_TRUE(logged_line("WARNING", "Line lost on serial port. COM2 (\"MILL-B\" on COM2)"));
    EXPECT_TRUE(logged_line("STATUS", "Finish transfering \"PART-3\" to \"LATHE-C\" on COM3"));
    EXPECT_TRUE(logged_line("STATUS", "Finish transfering \"PART-4\" to \"ROUTER-D\" on COM4"));
    EXPECT_FALSE(logged_line("STATUS", "Finish transfering \"PART-1\" to \"MILL-A\" on COM1"));
    // No closing '%' after a time-out or a lost line.
    EXPECT_NE(received(1).back(), '%');
    std::string audit = read_file("audit.txt");
    EXPECT_NE(audit.find("\ttimed out"), std::string::npos);
    EXPECT_NE(audit.find("\tline lost"), std::string::npos);
    SendProgress p{};
    ASSERT_EQ(send_progress(0, &p), 1);
    EXPECT_EQ(p.state, SEND_ENDED);
    EXPECT_EQ(p.outcome, AUDIT_TIMED_OUT);
    ASSERT_EQ(send_progress(2, &p), 1);
    EXPECT_EQ(p.outcome, AUDIT_FINISHED);
    ASSERT_EQ(send_progress(3, &p), 1);
    EXPECT_EQ(p.outcome, AUDIT_FINISHED);
}

// Before the NC's first XON it has not begun to read: the shop sees the
// line waiting, as for a foreground transfer, and the wait is no hold.
TEST_F(BackgroundTest, the_wait_for_the_first_xon_is_a_wait_and_no_hold) {
    static std::vector<int16_t> states;
    states.clear();
    static const StatusSink sink = {
        [] { return int16_t(1); },
        [](int16_t nc, const NcStatus* s) {
            if (nc == 0 && (states.empty() || states.back() != s->state)) states.push_back(s->state);
        },
        [](const AuditRecord*) {},
        [](int16_t*, char*, int16_t) { return int16_t(0); },
        [] {},
    };
    status_install_sink(&sink);
    // The operator at the machine presses cycle start 3 s after the station began.
    test_nc_send(nc_[1], {17}, 3000);
    send_part(1, 1, 0);
    const int code = run_until_quit(20000, "NC1WAITXON=60\r\nAUDIT=1\r\n");
    status_install_sink(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(received(1), sent_for(programs_[1]));
    EXPECT_GE(test_nc_receive_times_us(nc_[1]).at(0), 3000 * 1000);
    const std::vector<int16_t> expected = {NC_SENDING, NC_WAITING, NC_SENDING, NC_IDLE};
    std::vector<int16_t> seen;
    for (int16_t st : states)
        if (st != NC_LISTENING && st != NC_OFF && (seen.empty() || seen.back() != st)) seen.push_back(st);
    // Idle, or the state before the transfer, may come first.
    while (!seen.empty() && seen.front() == NC_IDLE) seen.erase(seen.begin());
    EXPECT_EQ(seen, expected);
    const std::string audit = read_file("audit.txt");
    const size_t at = audit.find("\tPART-1\t");
    ASSERT_NE(at, std::string::npos) << audit;
    std::string record = audit.substr(audit.rfind('\n', at) + 1);
    record = record.substr(0, record.find_first_of("\r\n"));
    std::vector<std::string> f;
    for (size_t from = 0;;) {
        size_t tab = record.find('\t', from);
        f.push_back(record.substr(from, tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    ASSERT_GE(f.size(), 16u) << record;
    EXPECT_EQ(f[11], "0") << record;  // no XOFF
    EXPECT_EQ(f[12], "0") << record;  // and no hold
    EXPECT_EQ(f[15], "finished") << record;
}

TEST_F(BackgroundTest, a_busy_nc_says_so_and_the_menu_marks_it) {
    write_file("progs/part1.nc", program("O1001", "PART-1", 1500));
    std::string marked, busy, after;
    send_part(1, 1, 0);
    test_host_wait_ms(1500);
    test_host_script([&] { marked = test_host_screen(); });
    send_part(1, 2, 0);  // NC1 again while its transfer runs
    test_host_script([&] { busy = test_host_screen(); });
    test_host_type_key(KEY_ESC);
    test_host_wait_ms(60000);
    test_host_script([&] { after = test_host_screen(); });
    EXPECT_EQ(run_until_quit(0), 0);
    EXPECT_NE(marked.find("MILL-A              *"), std::string::npos) << marked;
    EXPECT_NE(marked.find("* sending   ? waits for a key   Ctrl+E F6: the lines"), std::string::npos);
    EXPECT_NE(busy.find("\"MILL-A\" is busy on COM1: see Ctrl+E F6."), std::string::npos) << busy;
    // Once it ended, the mark and the legend are gone.
    EXPECT_EQ(after.find('*'), std::string::npos) << after;
    EXPECT_EQ(received(1), sent_for(program("O1001", "PART-1", 1500)));
}

// The Lines screen's rows, body row r at screen row r + 3.
std::string body_row(int r) { return test_host_row(r + 3, 2, 78); }

TEST_F(BackgroundTest, the_lines_screen_shows_each_line_its_progress_and_the_last_events) {
    write_file("progs/part1.nc", program("O1001", "PART-1", 1500));
    // NC2 holds the line in XOFF from its 100th byte.
    test_nc_on_receive(nc_[2], [](TestNc* nc, uint8_t, size_t index) {
        if (index == 99) test_nc_send(nc, {19});
    });
    send_part(1, 1, 0);
    send_part(2, 2, 1);
    test_host_wait_ms(5000);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F6);
    std::vector<std::string> rows;
    uint8_t lit = 0, plain = 0;
    test_host_wait_ms(2000);
    test_host_script([&] {
        for (int r = 1; r <= 20; ++r) rows.push_back(body_row(r));
        lit = test_host_attr(3, 7);  // the NC chosen last, MILL-B
        plain = test_host_attr(3, 5);
    });
    test_host_type_key(KEY_UP);  // MILL-A chosen: the highlight moves
    uint8_t moved_lit = 0, moved_plain = 0;
    test_host_script([&] {
        moved_lit = test_host_attr(3, 5);
        moved_plain = test_host_attr(3, 7);
    });
    test_host_type_key(KEY_ESC);
    std::string back;
    test_host_script([&] { back = test_host_screen(); });
    EXPECT_EQ(run_until_quit(1000, "NC3RECEIVE=1\r\nNC4BACKGROUND=0\r\n", true), 0);

    ASSERT_EQ(rows.size(), 20u);
    auto starts = [](const std::string& row, const std::string& with) { return row.rfind(with, 0) == 0; };
    EXPECT_TRUE(starts(rows[0], " NC               COM   line   state")) << rows[0];
    EXPECT_TRUE(starts(rows[1], " MILL-A           COM1  test   sending PART-1, ")) << rows[1];
    EXPECT_NE(rows[1].find(" bytes"), std::string::npos);
    // The bar: full cells then empty ones, the share sent, the block, the rate, the time left.
    EXPECT_TRUE(starts(rows[2], "     \u2588")) << rows[2];
    EXPECT_NE(rows[2].find("\u2591"), std::string::npos);
    EXPECT_NE(rows[2].find("%  block "), std::string::npos);
    EXPECT_NE(rows[2].find(" ch/s  "), std::string::npos);
    EXPECT_NE(rows[2].find(" left"), std::string::npos);
    EXPECT_TRUE(starts(rows[3], " MILL-B           COM2  test   holding in XOFF for 0:0")) << rows[3];
    EXPECT_TRUE(starts(rows[5], " LATHE-C          COM3  test   listening ")) << rows[5];
    EXPECT_TRUE(starts(rows[7], " ROUTER-D         COM4  test   idle ")) << rows[7];
    EXPECT_TRUE(starts(rows[10], " Last events: ")) << rows[10];
    EXPECT_NE(rows[11].find(" MILL-A: sending PART-1"), std::string::npos) << rows[11];
    EXPECT_NE(rows[12].find(" MILL-B: sending PART-2"), std::string::npos) << rows[12];
    EXPECT_NE(rows[19].find("S stop  Enter go on  C compare next"), std::string::npos) << rows[19];
    EXPECT_NE(lit, plain);
    EXPECT_EQ(moved_lit, lit);
    EXPECT_EQ(moved_plain, plain);
    EXPECT_NE(back.find("Transfer to which NC"), std::string::npos) << "Esc goes back to the NC menu";
}

// Under ordinary XON/XOFF (holds of 0.3 s every 100 characters, 1.5 s
// every 700) the row keeps saying sending and the rate is steady; a
// foreground transfer before it is among the last events.
TEST_F(BackgroundTest, the_lines_screen_holds_still_under_short_holds) {
    write_file("progs/part1.nc", program("O1001", "PART-1", 1500));
    write_file("progs/part2.nc", program("O1002", "PART-2", 5));
    test_nc_on_receive(nc_[1], [](TestNc* nc, uint8_t, size_t index) {
        // A short hold every 100 characters, a longer one (still under 2 s) every 700.
        if (index % 100 == 99) {
            test_nc_send(nc, {19});
            test_nc_send(nc, {17}, test_host_now_ms() + (index % 700 == 699 ? 1500 : 300));
        }
    });
    send_part(2, 2, 1);  // MILL-B in the foreground (below)
    test_host_type_key(' ');  // its key wait at the end (ERRLEVEL 0)
    test_host_type_key(KEY_UP);
    send_part(1, 1, 0);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F6);
    std::vector<std::string> rows, bars, events;
    for (int second = 0; second < 25; ++second) {
        test_host_wait_ms(1000);
        test_host_script([&] {
            rows.push_back(body_row(2));
            bars.push_back(body_row(3));
            if (events.empty())
                for (int r = 8; r <= 14; ++r) events.push_back(body_row(r));
        });
    }
    test_host_type_key(KEY_ESC);
    EXPECT_EQ(run_until_quit(1000, "NC2BACKGROUND=0\r\n", true), 0);
    ASSERT_EQ(rows.size(), 25u);
    std::vector<long> rates;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i] + " / " + bars[i]);
        EXPECT_EQ(rows[i].find("holding"), std::string::npos);
        EXPECT_NE(rows[i].find("sending PART-1"), std::string::npos);
        size_t ch = bars[i].find(" ch/s");
        ASSERT_NE(ch, std::string::npos);
        rates.push_back(std::atol(bars[i].c_str() + bars[i].rfind("  ", ch - 1) + 2));
    }
    // Past the first 10 s the moving average stays within a tenth of itself
    // (here 170 to 178; a rate over the last 2 s alone swings between 99 and
    // 249, a plain difference over 10 s between 159 and 189).
    const auto [low, high] = std::minmax_element(rates.begin() + 11, rates.end());
    EXPECT_GT(*low, 0);
    EXPECT_LE(*high * 10, *low * 11) << *low << " to " << *high;
    bool foreground_sent = false, foreground_finished = false;
    for (const auto& e : events) {
        foreground_sent = foreground_sent || e.find("MILL-B: sending PART-2") != std::string::npos;
        foreground_finished = foreground_finished || e.find("MILL-B: finished PART-2") != std::string::npos;
    }
    EXPECT_TRUE(foreground_sent && foreground_finished) << events[0] << "\n" << events[1] << "\n" << events[2];
}

TEST_F(BackgroundTest, stopped_from_the_lines_screen_and_no_stray_key_stops_it) {
    const std::string long_program = program("O1001", "PART-1", 1500);
    write_file("progs/part1.nc", long_program);
    send_part(1, 1, 0);
    test_host_wait_ms(2000);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F6);
    // Keys that mean nothing here, Enter without a prompt, S then Esc.
    for (int key : {int('x'), int('q'), int(KEY_ENTER), int(' '), int(KEY_F4), int('S')}) test_host_type_key(key);
    std::string asked;
    test_host_script([&] { asked = body_row(20); });
    test_host_type_key('x');
    test_host_type_key(KEY_ESC);
    size_t kept_going_at = 0;
    test_host_wait_ms(2000);
    test_host_script([&] { kept_going_at = received(1).size(); });
    test_host_wait_ms(2000);
    test_host_type_key('s');
    test_host_type_key(KEY_ENTER);
    test_host_wait_ms(2000);
    test_host_type_key(KEY_ESC);
    EXPECT_EQ(run_until_quit(0, "AUDIT=1\r\n"), 0);

    EXPECT_NE(asked.find("Stop sending to \"MILL-A\"? Enter stops it, Esc keeps it going"), std::string::npos);
    const std::string got = received(1);
    EXPECT_GT(got.size(), kept_going_at + 1000) << "Esc at the question kept it going";
    EXPECT_LT(got.size(), sent_for(long_program).size());
    // Stopped with the closing '%', as the foreground's Esc... but logged as stopped.
    EXPECT_EQ(got.back(), '%');
    EXPECT_EQ(sent_for(long_program).compare(0, got.size() - 1, got, 0, got.size() - 1), 0);
    EXPECT_TRUE(logged_line("STATUS", "Transfer of \"PART-1\" stopped (\"MILL-A\" on COM1)"));
    EXPECT_FALSE(logged_line("STATUS", "Finish transfering \"PART-1\" to \"MILL-A\" on COM1"));
    EXPECT_NE(read_file("audit.txt").find("\tstopped"), std::string::npos);
}

TEST_F(BackgroundTest, a_transfermode_1_prompt_waits_on_the_lines_screen_and_blocks_no_other_line) {
    auto two = [](const char* part) {
        return std::string("%\r\nO1000 (") + part + ")\r\nG00 X0\r\nM30\r\nO2000\r\nG01 X5\r\nM30\r\n%\r\n";
    };
    write_file("progs/part1.nc", two("PART-1"));
    write_file("progs/part3.nc", two("PART-3"));
    send_part(1, 1, 0);
    send_part(2, 2, 1);
    send_part(3, 3, 1);
    test_host_wait_ms(8000);  // NC2's 3 KB go out meanwhile
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F6);
    std::string waiting;
    int64_t answered_ms = 0;
    test_host_script([&] {
        waiting = body_row(2);
        answered_ms = test_host_now_ms();
    });
    test_host_type_key(KEY_ESC);  // LATHE-C, chosen last, stops
    test_host_type_key(KEY_UP);
    test_host_type_key(KEY_UP);
    test_host_type_key(KEY_ENTER);  // MILL-A goes on
    test_host_wait_ms(2000);
    test_host_type_key(KEY_ESC);
    EXPECT_EQ(run_until_quit(1000, "NC1TRANSFERMODE=1\r\nNC3TRANSFERMODE=1\r\nKEYTIMEOUT=60\r\n"), 0);

    EXPECT_EQ(waiting.substr(0, 80), " MILL-A           COM1  test   waiting: Enter sends program 2 of 2, Esc stops");
    // NC2 was not held up by the prompts.
    EXPECT_EQ(received(2), sent_for(programs_[2]));
    EXPECT_LT(test_nc_receive_times_us(nc_[2]).back(), answered_ms * 1000);
    // As the foreground sends it: the '%' before the prompt, the line end after it.
    EXPECT_EQ(received(1), "\nO1000 (PART-1)\nG00 X0\nM30\n%\nO2000\nG01 X5\nM30\n\n%");
    EXPECT_TRUE(logged_line("STATUS", "Finish transfering \"PART-1\" to \"MILL-A\" on COM1"));
    EXPECT_EQ(received(3), "\nO1000 (PART-3)\nG00 X0\nM30\n%");
    EXPECT_TRUE(logged_line("STATUS", "Transfer of \"PART-3\" stopped (\"LATHE-C\" on COM3)"));
}

TEST_F(BackgroundTest, quit_and_restart_ask_first_and_stop_the_transfers_each_logged) {
    for (int i = 1; i <= 2; ++i)
        write_file("progs/part" + std::to_string(i) + ".nc", program("O100" + std::to_string(i), "PART-" + std::to_string(i), 1500));
    write_file("veldar.ini", config_);
    send_part(1, 1, 0);
    send_part(2, 2, 1);
    test_host_wait_ms(1000);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    std::string asked;
    test_host_script([&] { asked = test_host_row(23); });
    test_host_type_key('x');
    test_host_type_key(KEY_ESC);  // back: both go on
    std::string after_esc;
    test_host_script([&] { after_esc = test_host_row(23); });
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F1);
    test_host_type_key(KEY_ENTER);  // restart: both stop
    test_host_wait_ms(1000);
    test_host_type_key(KEY_UP);  // the menu comes back on MILL-B
    send_part(1, 1, 0);
    test_host_wait_ms(1000);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    test_host_type_key(KEY_ENTER);  // quit: NC1 stops
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(test_host_script_left(), 0u);

    EXPECT_NE(asked.find("2 transfers running: Enter stops them and quits, Esc goes back"), std::string::npos) << asked;
    EXPECT_EQ(after_esc.find("transfers running"), std::string::npos);
    const std::string log = log_texts();
    const std::string stop1 = "STATUS: Transfer of \"PART-1\" stopped (\"MILL-A\" on COM1)";
    const std::string stop2 = "STATUS: Transfer of \"PART-2\" stopped (\"MILL-B\" on COM2)";
    size_t restart = log.find("VELDAR v1.7 Restarting");
    ASSERT_NE(restart, std::string::npos);
    EXPECT_LT(log.find(stop1), restart);
    EXPECT_LT(log.find(stop2), restart);
    EXPECT_GT(log.find(stop1, restart), restart);
    EXPECT_LT(log.find(stop1, restart), log.find("VELDAR v1.7 Shutting down"));
    // Stopped as Esc does: no closing '%'.
    EXPECT_NE(received(2).back(), '%');
}

TEST_F(BackgroundTest, the_restart_trigger_waits_until_no_transfer_runs) {
    write_file("progs/part1.nc", program("O1001", "PART-1", 300));
    send_part(1, 1, 0);
    test_host_wait_ms(500);
    test_host_script([] { write_file("restart.tmp", ""); });
    EXPECT_EQ(run_until_quit(30000, "RESTARTDELAY=1\r\n"), 0);
    const std::string log = log_texts();
    size_t finished = log.find("Finish transfering \"PART-1\"");
    ASSERT_NE(finished, std::string::npos);
    EXPECT_GT(log.rfind("VELDAR v1.7 Restarting"), finished) << log;
    EXPECT_FALSE(file_exists("restart.tmp"));
    EXPECT_EQ(received(1), sent_for(program("O1001", "PART-1", 300)));
}

TEST_F(BackgroundTest, a_reception_and_a_transfer_on_lines_that_share_irq4) {
    // COM1 listens while COM3 sends: one interrupt line serves both UARTs.
    std::string text = "%\nO5001 (FROM-MILL)\n";
    for (int i = 0; i < 300; ++i) text += "G1 X" + std::to_string(i) + ".0\n";
    text += "M30\n%";
    test_host_at(1500, [this, text] { test_nc_punch(nc_[1], std::vector<uint8_t>(text.begin(), text.end())); });
    send_part(3, 3, 2);
    EXPECT_EQ(run_until_quit(20000, "NC1RECEIVE=1\r\nNC1BACKGROUND=0\r\n"), 0);
    EXPECT_EQ(received(3), sent_for(programs_[3]));
    // The reception overlapped the transfer.
    EXPECT_LT(test_nc_last_sent_us(nc_[1]), test_nc_receive_times_us(nc_[3]).back());
    std::string want;
    for (char c : text) want += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(read_file("received/nc1/o5001.nc"), want + "\r\n");
}

TEST_F(BackgroundTest, the_lines_screen_goes_back_to_the_part_screen_as_it_was) {
    std::string before, during, after;
    test_host_type_key(KEY_ENTER);
    test_host_type_text("PART-");
    test_host_type_key(KEY_DOWN);
    test_host_wait_ms(1100);  // the clock's second has turned: it is drawn again either way
    test_host_script([&] { before = test_host_screen(); });
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F6);
    test_host_script([&] { during = test_host_screen(); });
    test_host_type_key(KEY_ESC);
    test_host_script([&] { after = test_host_screen(); });
    test_host_type_key(KEY_DOWN);  // the part screen takes keys again
    test_host_type_key(KEY_ENTER);
    EXPECT_EQ(run_until_quit(8000), 0);
    EXPECT_NE(during.find(" Last events:"), std::string::npos) << during;
    // The same cells but the clock's.
    auto without_clock = [](std::string s) {
        size_t at = s.find(" am ");
        if (at == std::string::npos) at = s.find(" pm ");
        return at == std::string::npos ? s : s.substr(0, at > 12 ? at - 12 : 0);
    };
    EXPECT_EQ(without_clock(after), without_clock(before));
    EXPECT_EQ(received(1), sent_for(programs_[2])) << "the next part down the list was sent";
}

// The program file cut, or rewritten, while it goes out in the background:
// no closing '%', no finish, the warning the foreground gives, audited as
// stopped; the NC's line is free for the next transfer.
TEST_F(BackgroundTest, a_program_file_changed_mid_transfer_is_never_a_finished_transfer) {
    const std::string cut_to = programs_[1].substr(0, programs_[1].size() / 2 + 7);
    struct Case {
        const char* name;
        std::string now;
    } cases[] = {{"cut", cut_to}, {"rewritten", program("O1001", "PART-1", 150).replace(40, 3, "Z-1")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string now = c.now;
        test_nc_on_receive(nc_[1], [now](TestNc*, uint8_t, size_t index) {
            if (index == 600) write_file("progs/part1.nc", now);
        });
        send_part(1, 1, 0);
        EXPECT_EQ(run_until_quit(15000, "AUDIT=1\r\n"), 0);
        const std::string got = received(1);
        EXPECT_GT(got.size(), 600u);
        EXPECT_NE(got.back(), '%') << got.substr(got.size() - 20);
        EXPECT_LT(got.size(), sent_for(programs_[1]).size());
        EXPECT_TRUE(logged_line("WARNING", "Program file changed during transfer: progs\\part1.nc (\"MILL-A\" on COM1)"))
            << logged("WARNING").back();
        EXPECT_FALSE(logged_line("STATUS", "Finish transfering \"PART-1\" to \"MILL-A\" on COM1"));
        std::string audit = read_file("audit.txt");
        std::string record = audit.substr(audit.find('\n') + 1);
        EXPECT_EQ(record.substr(record.rfind('\t', record.size() - 3) + 1), "stopped\r\n") << record;
        EXPECT_EQ(heard_cues().find('T'), std::string::npos) << heard_cues();
    }
}

}  // namespace
