// Background transfers on the test host: the real main cycle, an operator
// starting transfers to several NCs one after the other from the menus, and
// in-process NCs that hold, drop or stop reading the line meanwhile.
#include <string>
#include <vector>

#include "app/frame.h"
#include "app/station.h"
#include "config/settings.h"
#include "cue_trace.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "test_support.h"

namespace {

constexpr int KEY_F6_CODE = 320;

// A program of n blocks, CR LF line ends as stored.
std::string program(const std::string& o, const std::string& part, int blocks) {
    std::string p = "%\r\n" + o + " (" + part + ")\r\n";
    for (int i = 0; i < blocks; ++i) p += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i * 2) + ".5\r\n";
    return p + "M30\r\n%\r\n";
}

// What the NC gets for it: no '%' of the file, LF line ends, the closing '%'.
std::string as_sent(const std::string& stored) {
    std::string out;
    for (char c : stored)
        if (c != '%' && c != '\r') out += c;
    return out + "%";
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
    int run_until_quit(int64_t wait_ms, const std::string& more = "") {
        write_file("veldar.ini", config_ + more);
        test_host_wait_ms(wait_ms);
        test_host_type_key(KEY_PREFIX);
        test_host_type_key(KEY_F4);
        int code = run_main_cycle();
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
        EXPECT_EQ(received(com), as_sent(programs_[com]));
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
    EXPECT_EQ(received(2), as_sent(programs_[2]));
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
        if (index + 1 == as_sent(programs_[3]).size() - 3) test_nc_send(nc, {19});
    });
    // NC4 drops its line right after the M30's line end.
    test_nc_on_receive(nc_[4], [this](TestNc* nc, uint8_t, size_t index) {
        if (index + 1 == as_sent(programs_[4]).size() - 2) test_nc_hang_up(nc);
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

TEST_F(BackgroundTest, a_busy_nc_says_so_and_the_menu_marks_it) {
    std::string screen;
    send_part(1, 1, 0);
    test_host_script([&] { screen = test_host_screen(); });
    send_part(1, 2, 0);  // the same NC again while its transfer runs
    std::string busy;
    test_host_script([&] { busy = test_host_screen(); });
    test_host_type_key(KEY_ESC);
    EXPECT_EQ(run_until_quit(20000), 0);
    EXPECT_NE(screen.find("MILL-A"), std::string::npos);
    EXPECT_NE(busy.find("\"MILL-A\" is busy on COM1"), std::string::npos);
    EXPECT_EQ(received(1), as_sent(programs_[1]));
}

}  // namespace
