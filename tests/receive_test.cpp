// Receiving programs from the NCs on every line at once: the real main cycle
// on the test host, in-process NCs punching on their lines while the
// operator works the menus, and the library of received programs checked
// file by file.

#include <algorithm>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "audit/audit_record.h"
#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "lines/line_ports.h"
#include "lines/lines.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/pic.h"
#include "receive_support.h"
#include "test_support.h"

namespace {

// A program as an NC punches it, LF line ends.
std::string punched(const std::string& o, const std::string& part, int lines = 3) {
    // Only the opening '%' line, the O line, the G1 lines and M30 end in LF; the closing '%' has
    // none after it. punched("O1234", "COVER", 2) gives "%", "O1234 (COVER)", "G1 X0.0 Y0.5 F300",
    // "G1 X1.0 Y2.5 F300", "M30" and "%".
    std::string p = "%\n" + o + " (" + part + ")\n";
    for (int i = 0; i < lines; ++i) p += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i * 2) + ".5 F300\n";
    return p + "M30\n%";
}

class ReceiveTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        config_ =
            "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1RECEIVE=1\r\n"
            "NC2NAME=MILL-B\r\nNC2COMM=2\r\nNC2RECEIVE=1\r\n"
            "NC3NAME=LATHE-C\r\nNC3COMM=3\r\nNC3RECEIVE=1\r\n"
            "NC4NAME=ROUTER-D\r\nNC4COMM=4\r\nNC4BAUD=19200\r\nNC4DATA=8\r\nNC4PARITY=0\r\nNC4RECEIVE=1\r\n"
            "SOUND=0\r\n";
        write_file("paths.ini", ":F:progs\\*.nc\r\n");
        write_file("progs/bracket.nc", "%\r\nO1001 (BRACKET)\r\nG0 X10.0\r\nM30\r\n%\r\n");
        write_file("parts.ini", ":F:BRACKET\r\nprogs/bracket.nc\r\n");
        for (int com = 1; com <= 4; ++com) nc_[com] = test_nc_attach(com);
    }
    // Runs the station until the operator quits after ms of waiting.
    int run_for(int64_t ms, const std::string& more_config = "") {
        return run_station_until_quit(config_ + more_config, ms);
    }
    void punch_at(int com, int64_t at_ms, const std::string& text, int overshoot = 0) {
        TestNc* nc = nc_[com];
        test_host_at(at_ms, [nc, text, overshoot] { test_nc_punch(nc, bytes_of(text), overshoot); });
    }
    std::string config_;
    TestNc* nc_[5] = {};
};

TEST_F(ReceiveTest, four_lines_punching_at_once_on_both_shared_irqs) {
    // COM1 and COM3 on IRQ4, COM2 and COM4 on IRQ3, all four at the same time.
    for (int com = 1; com <= 4; ++com)
        punch_at(com, 1000, punched("O" + std::to_string(1000 + com), "PART-" + std::to_string(com), 40));
    // NC1 gives no framing in the configuration and gets 9600 7E1, while NC4 gets the 19200 8N1 it
    // asks for.
    EXPECT_EQ(run_for(20000), 0);
    // Each line at its NC's framing.
    EXPECT_EQ(test_nc_framing(nc_[1]), (LineFraming{9600, 7, Parity::EVEN, 1}));
    EXPECT_EQ(test_nc_framing(nc_[4]), (LineFraming{19200, 8, Parity::NONE, 1}));
    for (int com = 1; com <= 4; ++com) {
        SCOPED_TRACE(com);
        std::string o = std::to_string(1000 + com);
        EXPECT_TRUE(same_text(read_file("received/nc" + std::to_string(com) + "/o" + o + ".nc"),
                              stored(punched("O" + o, "PART-" + std::to_string(com), 40))));
    }
    std::vector<std::string> status = logged("STATUS");
    int received = 0;
    // The prefix "Received O100" fits O1001 to O1004, so the sum counts the four programs whatever
    // order they ended in.
    for (const std::string& line : status) received += line.rfind("Received O100", 0) == 0;
    EXPECT_EQ(received, 4);
    // The size logged is that of the stored file, CRs included. For O1003 with 40 lines, 807
    // characters are punched; 43 line ends gain a CR and the last line a CR LF, which makes 852
    // bytes.
    EXPECT_NE(std::find(status.begin(), status.end(),
                        "Received O1003 \"PART-3\" from \"LATHE-C\": " +
                            std::to_string(stored(punched("O1003", "PART-3", 40)).size()) +
                            " bytes, received/nc3/o1003.nc, 0 errors"),
              status.end());
    EXPECT_TRUE(logged("WARNING").empty());
}

// When each reception ended, on the virtual clock.
std::vector<int64_t> ends_us;
// Hook for the end of a reception. The times gather in a global, so a test must clear it before
// each run.
void note_end(const ReceptionReport*) { ends_us.push_back(test_host_now_us()); }

TEST_F(ReceiveTest, every_end_marker_leader_and_line_end_style) {
    const std::string body = "O2001 (FLANGE)\nG0 X1.0\nM30\n";
    // A marker ends the reception within 100 ms of its last byte; silence
    // after RECEIVEIDLE seconds (2 here), not before. Whatever the end, and
    // with or without the opening '%', the program is stored the same.
    constexpr int64_t MARKER = -1;
    struct Case {
        const char* name;
        std::string sent;
        std::string expected;
        int64_t idle_ms;
    } cases[] = {
        {"percent", std::string(20, '\0') + "%\n" + body + "%" + std::string(10, '\0'), stored("%\n" + body + "%"),
         MARKER},
        {"etx", "%\n" + body + "\x03", stored("%\n" + body + "%"), MARKER},
        {"eot", "\x7f\x7f%\n" + body + "\x04", stored("%\n" + body + "%"), MARKER},
        {"silence", "\xff\xff" + body, stored("%\n" + body + "%"), 2000},
        {"etx_mid_line", "O2001 (FLANGE)\nG0 X1.0\nM30\x03", stored("%\n" + body + "%"), MARKER},
        {"percent_on_the_o_line", "%O2001 (FLANGE)\nG0 X1.0\nM30%", stored("%\n" + body + "%"), MARKER},
        {"blank_lines_after_the_percent", "%\n\n\nO2001 (FLANGE)\nG0 X1.0\nM30\n%", stored("%\n" + body + "%"), MARKER},
        {"cr_lf", "%\r\nO2001 (FLANGE)\r\nG0 X1.0\r\nM30\r\n%", stored("%\n" + body + "%"), MARKER},
        {"lf_cr_cr", "%\n\r\rO2001 (FLANGE)\n\r\rG0 X1.0\n\r\rM30\n\r\r%", stored("%\n" + body + "%"), MARKER},
        {"fanuc_header", "&HE:%;%\nO2001 (FLANGE)\nG0 X1.0\x1a\nM30\n%", stored("%\n" + body + "%"), MARKER},
        {"stripped_inside", "%\nO2001 (FL" + std::string(1, '\0') + "ANGE)\nG0\x7f X1.0\xff\nM\x1a" + "30\n%", stored("%\n" + body + "%"),
         MARKER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ends_us.clear();
        test_host_at(400, [] { set_reception_hook(note_end); });
        punch_at(1, 500, c.sent);
        EXPECT_EQ(run_for(12000, "RECEIVEIDLE=2\r\n"), 0);
        EXPECT_EQ(read_file("received/nc1/o2001.nc"), c.expected);
        EXPECT_TRUE(logged("WARNING").empty());
        ASSERT_EQ(ends_us.size(), 1u);
        int64_t after_ms = (ends_us[0] - test_nc_last_sent_us(nc_[1])) / 1000;
        if (c.idle_ms == MARKER) {
            EXPECT_LE(after_ms, 100);
        } else {
            EXPECT_GE(after_ms, c.idle_ms);
            EXPECT_LE(after_ms, c.idle_ms + 100);
        }
    }
}

// A reception that begins with '&' is held back until it shows whether it
// is a header: one that turns out to be none is stored whole, from its '&'.
TEST_F(ReceiveTest, what_looked_like_a_header_and_was_none_is_stored_whole) {
    const std::string body = "O2001 (FLANGE)\nM30\n";
    struct Case {
        const char* name;
        std::string sent;
        std::string expected;
    } cases[] = {
        {"longer than a header", "&" + std::string(20, 'A') + "\n" + body + "%",
         stored("%\n&" + std::string(20, 'A') + "\n" + body + "%")},
        {"its ';' one byte too late", "&" + std::string(15, 'A') + ";\n" + body + "%",
         stored("%\n&" + std::string(15, 'A') + ";\n" + body + "%")},
        {"ended by silence", "&\n" + body, stored("%\n&\n" + body + "%")},
        {"ended by ETX", "&\n" + body + "\x03", stored("%\n&\n" + body + "%")},
        {"a header of 16 bytes is one", "&" + std::string(14, 'A') + ";%\n" + body + "%", stored("%\n" + body + "%")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        punch_at(1, 500, c.sent);
        EXPECT_EQ(run_for(6000, "RECEIVEIDLE=2\r\nAUDIT=1\r\n"), 0);
        EXPECT_EQ(read_file("received/nc1/o2001.nc"), c.expected);
        EXPECT_EQ(command_output("ls received/nc1"), "o2001.nc\n");
        EXPECT_TRUE(logged("WARNING").empty());
        // Bytes received, each counted once.
        std::string audit = read_file(AUDIT_FILE);
        std::string record = audit.substr(audit.find('\n') + 1);
        std::vector<std::string> fields;
        for (size_t from = 0, at; (at = record.find_first_of("\t\r\n", from)) != std::string::npos; from = at + 1)
            fields.push_back(record.substr(from, at - from));
        ASSERT_GT(fields.size(), 10u) << audit;
        EXPECT_EQ(fields[10], std::to_string(c.sent.size()));
    }
    // The line lost before the header was decided: what came is kept apart.
    TearDown();
    SetUp();
    punch_at(1, 500, "&\nO2001");
    test_host_at(1500, [this] { test_nc_hang_up(nc_[1]); });
    EXPECT_EQ(run_for(3000), 0);
    EXPECT_EQ(read_file("received/nc1/o2001.cut"), "%\r\n&\r\nO2001");
}

TEST_F(ReceiveTest, a_stalled_disk_holds_the_nc_by_xoff_and_loses_nothing) {
    std::string program = punched("O3001", "LONG", 1500);  // about 40 KB
    struct Case {
        int overshoot;
        const char* baud;
    } cases[] = {{0, "9600"}, {10, "9600"}, {10, "115200"}};
    for (const Case& c : cases) {
        const int overshoot = c.overshoot;
        SCOPED_TRACE(std::to_string(overshoot) + " at " + c.baud);
        TearDown();
        SetUp();
        punch_at(2, 500, program, overshoot);
        // The disk stalls for 5 s on a write while the NC punches: the ring
        // passes its high mark.
        test_host_at(1500, [] { test_disk_fault.stall_ms = 5000; });
        EXPECT_EQ(run_for(80000, "NC2BAUD=" + std::string(c.baud) + "\r\n"), 0);
        EXPECT_TRUE(same_text(read_file("received/nc2/o3001.nc"), stored(program)));
        std::string flow = test_nc_received_text(nc_[2]);
        ASSERT_GE(flow.size(), 2u);
        EXPECT_EQ(flow.substr(0, 2), "\x13\x11");
        EXPECT_LE(test_nc_punch_overshoot(nc_[2]), overshoot + 1);
        EXPECT_TRUE(logged("WARNING").empty());
    }
}

TEST_F(ReceiveTest, versions_are_kept_and_an_identical_reception_is_not_stored_again) {
    // Three different texts under one O number, the second sent twice. The newest keeps the .nc
    // name, and the one it replaces moves to the next free number: v1 becomes .001, v2 becomes
    // .002. The repeated v2 takes no number, so .003 must not exist.
    std::string v1 = punched("O1234", "COVER", 2), v2 = punched("O1234", "COVER", 3), v3 = punched("O1234", "COVER", 4);
    punch_at(1, 1000, v1);
    punch_at(1, 3000, v2);
    punch_at(1, 5000, v2);
    punch_at(1, 7000, v3);
    EXPECT_EQ(run_for(10000), 0);
    EXPECT_EQ(read_file("received/nc1/o1234.nc"), stored(v3));
    EXPECT_EQ(read_file("received/nc1/o1234.001"), stored(v1));
    EXPECT_EQ(read_file("received/nc1/o1234.002"), stored(v2));
    EXPECT_FALSE(file_exists("received/nc1/o1234.003"));
    EXPECT_FALSE(file_exists("received/nc1/receive.tmp"));
    std::vector<std::string> status = logged("STATUS");
    // An identical reception is reported as STATUS, not as a warning, and names the file it
    // equals.
    EXPECT_NE(std::find(status.begin(), status.end(),
                        "Received O1234 \"COVER\" from \"MILL-A\": " + std::to_string(stored(v2).size()) +
                            " bytes, identical to received/nc1/o1234.nc, not stored again"),
              status.end());
}

// A FIFO under the newest version's name would hold the reception's end in
// open() for ever: it is no version to compare with, and moves aside as one.
TEST_F(ReceiveTest, a_fifo_under_the_newest_versions_name_is_not_waited_on) {
    std::filesystem::create_directories("received/nc1");
    ASSERT_EQ(mkfifo("received/nc1/o1234.nc", 0644), 0);
    std::string v1 = punched("O1234", "COVER", 2);
    punch_at(1, 1000, v1);
    EXPECT_EQ(run_for(4000), 0);
    EXPECT_EQ(read_file("received/nc1/o1234.nc"), stored(v1));
    // lstat() looks at the name without opening it; reading the FIFO here would block the test
    // itself.
    struct stat st {};
    ASSERT_EQ(lstat("received/nc1/o1234.001", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ReceiveTest, cut_short_and_faulty_receptions_are_kept_apart) {
    std::string good = punched("O5001", "SHAFT", 2);
    // A good version first, then one with a line error, one cut by a lost line.
    punch_at(1, 500, good);
    // IRQ4 masked for longer than two characters: the UART overruns.
    test_host_at(2060, [] { pc_outb(PIC_IMR, uint8_t(pc_inb(PIC_IMR) | 0x10)); });
    punch_at(1, 1995, punched("O5001", "SHAFT", 5));
    test_host_at(2070, [] { pc_outb(PIC_IMR, uint8_t(pc_inb(PIC_IMR) & ~0x10)); });
    punch_at(3, 500, punched("O5002", "HUB", 200));
    test_host_at(1500, [this] { test_nc_hang_up(nc_[3]); });
    // The adapter plugged back: the lost line is opened again a few seconds
    // on and listens as before.
    test_host_at(4000, [this] { nc_[3] = test_nc_attach(3); });
    test_host_at(9000, [this] { test_nc_punch(nc_[3], bytes_of(punched("O5003", "RING", 2))); });
    EXPECT_EQ(run_for(12000), 0);
    EXPECT_EQ(read_file("received/nc3/o5003.nc"), stored(punched("O5003", "RING", 2)));
    EXPECT_EQ(command_output("ls received/nc3"), "o5002.cut\no5003.nc\n");
    EXPECT_EQ(read_file("received/nc1/o5001.nc"), stored(good));
    EXPECT_TRUE(file_exists("received/nc1/o5001.err"));
    EXPECT_FALSE(file_exists("received/nc1/o5001.001"));
    std::string cut = read_file("received/nc3/o5002.cut");
    // All that reached the station before the loss, and nothing after.
    EXPECT_GT(cut.size(), 900u);
    EXPECT_EQ(stored(punched("O5002", "HUB", 200)).compare(0, cut.size(), cut), 0);
    EXPECT_FALSE(file_exists("received/nc3/o5002.nc"));
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0].rfind("Received O5002 \"HUB\" from \"LATHE-C\": ", 0), 0u);
    EXPECT_NE(warnings[0].find("received/nc3/o5002.cut, 0 errors, kept apart, cut short: line lost"),
              std::string::npos);
    EXPECT_EQ(warnings[1], "Line lost on serial port. COM3");
    EXPECT_EQ(warnings[2], "Serial line: test:COM3: line lost (hang-up)");
    EXPECT_NE(warnings[3].find("received/nc1/o5001.err, 1 errors, kept apart"), std::string::npos);
}

TEST_F(ReceiveTest, parity_and_framing_errors_are_counted_and_the_reception_kept_apart) {
    // 7E1 at 9600: a character every 1.04 ms.
    test_nc_send(nc_[1], bytes_of("%\nO6001 (GEAR)\nG0 X"), 500);
    test_nc_send_garbled(nc_[1], bytes_of("1"), LINE_PARITY_ERROR, 600);
    test_nc_send_garbled(nc_[1], bytes_of("."), LINE_FRAMING_ERROR, 610);
    test_nc_send(nc_[1], bytes_of("0\nM30\n%"), 700);
    EXPECT_EQ(run_for(5000), 0);
    EXPECT_EQ(read_file("received/nc1/o6001.err"), "%\r\nO6001 (GEAR)\r\nG0 X1.0\r\nM30\r\n%\r\n");
    EXPECT_FALSE(file_exists("received/nc1/o6001.nc"));
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("received/nc1/o6001.err, 2 errors, kept apart"), std::string::npos) << warnings[0];
}

// A comment in UTF-8 or Latin-1 punched on a 7-bit line cannot have come
// through as sent: each such byte is a line error of its reception, which
// is kept apart. At 8N1 the same bytes are the program's.
TEST_F(ReceiveTest, bytes_a_7_bit_line_cannot_carry_are_line_errors_of_the_reception) {
    const std::string utf8 = "%\nO8001 (FR\xC3\xA9SE \xE4\xB8\xAD)\nG0 X1.0\nM30\n%";
    const std::string latin1 = "%\nO8002 (FR\xE9SE)\nG0 X1.0\nM30\n%";
    punch_at(1, 500, utf8);    // 7E1
    punch_at(3, 500, latin1);  // 7E1
    punch_at(4, 500, utf8);    // 8N1
    EXPECT_EQ(run_for(8000), 0);
    // What the 7 bits left of them.
    EXPECT_EQ(read_file("received/nc1/o8001.err"), stored("%\nO8001 (FRC)SE d8-)\nG0 X1.0\nM30\n%"));
    EXPECT_EQ(read_file("received/nc3/o8002.err"), stored("%\nO8002 (FRiSE)\nG0 X1.0\nM30\n%"));
    EXPECT_EQ(command_output("ls received/nc1 received/nc3"), "received/nc1:\no8001.err\n\nreceived/nc3:\no8002.err\n");
    EXPECT_EQ(read_file("received/nc4/o8001.nc"), stored(utf8));
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    std::sort(warnings.begin(), warnings.end());
    EXPECT_NE(warnings[0].find("received/nc1/o8001.err, 5 errors, kept apart"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("received/nc3/o8002.err, 1 errors, kept apart"), std::string::npos) << warnings[1];
}

// The program number read as everywhere in the station: its ISO form, after
// the tape's '%' on the same line, after a post's comments, and none when
// the first block comes without it.
TEST_F(ReceiveTest, program_numbers_of_every_shape_name_the_reception) {
    std::string post = "%\n";
    for (int i = 0; i < 10; ++i) post += "(POST " + std::to_string(i) + ")\n";
    punch_at(1, 500, ":0097 (ISO FORM)\nG91 X1.0\nM99\n%");
    punch_at(2, 500, "%O1200(TAPE)\nG0 X1.0\nM30\n%");
    punch_at(3, 500, post + "O1002 (POSTED)\nM30\n%");
    punch_at(4, 500, "%\nG21\nO1003\nM99\n%");
    EXPECT_EQ(run_for(8000), 0);
    EXPECT_EQ(command_output("ls received/nc1 received/nc2 received/nc3"),
              "received/nc1:\no0097.nc\n\nreceived/nc2:\no1200.nc\n\nreceived/nc3:\no1002.nc\n");
    // An O after the first block is no program number: named after its digest.
    EXPECT_EQ(command_output("ls received/nc4"), numberless_name("%\r\nG21\r\nO1003\r\nM99\r\n%\r\n") + "\n");
    const std::vector<std::string> status = logged("STATUS");
    for (const char* said : {"Received O0097 \"ISO FORM\" from \"MILL-A\"", "Received O1200 \"TAPE\" from \"MILL-B\"",
                             "Received O1002 \"POSTED\" from \"LATHE-C\"", "Received (no O number) \"\" from \"ROUTER-D\""}) {
        SCOPED_TRACE(said);
        EXPECT_TRUE(std::any_of(status.begin(), status.end(),
                                [&](const std::string& l) { return l.rfind(said, 0) == 0; }));
    }
}

TEST_F(ReceiveTest, receptions_go_on_while_the_foreground_waits_for_xon_or_a_key) {
    // The transfer of BRACKET to NC2 waits 6 s or more, for NC2's XON or for
    // the operator's key between two programs; NC1 punches meanwhile.
    for (bool key_wait : {false, true}) {
        SCOPED_TRACE(key_wait ? "key wait" : "xon wait");
        TearDown();
        SetUp();
        bool stored_while_waiting = false, still_waiting = false;
        // NC1 punches one second after the wait begins, and two seconds later the station is
        // looked at: the program must be in the library by then, while NC2 has not yet got its
        // M30.
        auto meanwhile = [this, &stored_while_waiting, &still_waiting](int64_t from_ms) {
            TestNc* nc1 = nc_[1];
            TestNc* nc2 = nc_[2];
            test_host_at(from_ms + 1000, [nc1] { test_nc_punch(nc1, bytes_of(punched("O1301", "HELD", 2))); });
            test_host_at(from_ms + 3000, [&, nc2] {
                stored_while_waiting = file_exists("received/nc1/o1301.nc");
                still_waiting = test_nc_received_text(nc2).find("M30") == std::string::npos;
            });
        };
        std::string more;
        if (key_wait) {
            // A second O number in the file makes the station wait for a key before it sends that
            // program, with this transfer mode.
            write_file("progs/bracket.nc", "%\r\nO1001 (BRACKET)\r\nG0 X10.0\r\nO1002\r\nG0 X20.0\r\nM30\r\n%\r\n");
            more = "NC2TRANSFERMODE=1\r\n";
            meanwhile(1500);
        } else {
            test_nc_on_receive(nc_[2], [meanwhile](TestNc* n, uint8_t, size_t index) {
                // Acts once, on the sixth character NC2 receives. XOFF holds the transfer, and XON
                // follows 8 s later, well after the check at 3 s.
                if (index != 5) return;
                test_nc_send(n, {19});
                meanwhile(test_host_now_ms());
                test_host_at(test_host_now_ms() + 8000, [n] { test_nc_send(n, {17}); });
            });
        }
        test_host_type_key(KEY_DOWN, 900);
        test_host_type_key(KEY_ENTER);
        test_host_type_text("br");
        test_host_type_key(KEY_DOWN);
        test_host_type_key(KEY_ENTER);
        if (key_wait) {
            // The operator's key comes long after the check at 4500 ms, so the transfer is still
            // held there.
            test_host_wait_ms(6000);
            test_host_type_key(' ');
        }
        EXPECT_EQ(run_for(20000, more), 0);
        EXPECT_TRUE(stored_while_waiting);
        EXPECT_TRUE(still_waiting);
        EXPECT_NE(test_nc_received_text(nc_[2]).find("M30\n"), std::string::npos) << test_nc_received_text(nc_[2]);
        EXPECT_EQ(read_file("received/nc1/o1301.nc"), stored(punched("O1301", "HELD", 2)));
        EXPECT_TRUE(logged("WARNING").empty());
    }
}

TEST_F(ReceiveTest, no_o_number_size_limit_and_a_full_disk) {
    // Without an O number the file is named after its digest.
    punch_at(2, 500, "%\nG0 X1.0\nM30\n%");
    // Cut at 1 KB and kept apart; the rest of it is not a new program.
    punch_at(4, 500, punched("O7001", "ENDLESS", 200));
    // A name is made of the O number's digits only: nothing else of the line.
    punch_at(3, 500, "%\nO12/../../x (EVIL)\nM30\n%");
    // The disk fills while NC1 punches: held, warned once, then whole.
    test_host_at(5000, [] { test_disk_fault.full = 1; });
    punch_at(1, 5100, punched("O7002", "LATE", 3));
    test_host_at(15000, [] { test_disk_fault.full = 0; });
    EXPECT_EQ(run_for(40000, "RECEIVELIMIT=1\r\n"), 0);
    EXPECT_EQ(command_output("ls received/nc2"), numberless_name("%\r\nG0 X1.0\r\nM30\r\n%\r\n") + "\n");
    EXPECT_EQ(read_file("received/nc2/" + numberless_name("%\r\nG0 X1.0\r\nM30\r\n%\r\n")), "%\r\nG0 X1.0\r\nM30\r\n%\r\n");
    std::string cut = read_file("received/nc4/o7001.cut");
    EXPECT_EQ(cut.size(), 1024u);
    EXPECT_EQ(command_output("ls received/nc4"), "o7001.cut\n");
    EXPECT_EQ(command_output("ls received/nc3"), "o12.nc\n");
    EXPECT_EQ(command_output("ls received"), "nc1\nnc2\nnc3\nnc4\n");
    EXPECT_TRUE(same_text(read_file("received/nc1/o7002.nc"), stored(punched("O7002", "LATE", 3))));
    EXPECT_EQ(test_nc_received_text(nc_[1]), "\x13\x11");
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("Received O7001 \"ENDLESS\" from \"ROUTER-D\": 1024 bytes, received/nc4/o7001.cut, 0 errors, kept apart, cut short: size limit", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1], "Receive: cannot write to received/nc1, \"MILL-A\" held: No space left on device");
}

TEST_F(ReceiveTest, a_line_that_cannot_be_opened_is_tried_again_and_logged_once) {
    test_nc_fail_open(nc_[2], "No such file or directory");
    // Fails again at the first retries, then comes.
    test_host_at(3000, [this] { test_nc_fail_open(nc_[2], "No such file or directory"); });
    punch_at(2, 20000, punched("O8001", "BACK", 2));
    EXPECT_EQ(run_for(30000), 0);
    EXPECT_EQ(read_file("received/nc2/o8001.nc"), stored(punched("O8001", "BACK", 2)));
    // One failure gives these two lines. The later failed tries add none, and the return of the
    // line is told once, as STATUS.
    EXPECT_EQ(logged("WARNING"), (std::vector<std::string>{"Unable to open serial port. COM2",
                                                           "Serial line: test:COM2: No such file or directory"}));
    std::vector<std::string> status = logged("STATUS");
    EXPECT_NE(std::find(status.begin(), status.end(), "Receive: line back on COM2 for \"MILL-B\""), status.end());
}

TEST_F(ReceiveTest, a_foreground_transfer_beside_three_receptions) {
    // NC2 gets BRACKET while NC1, NC3 and NC4 punch.
    punch_at(1, 1000, punched("O1101", "A", 300));
    punch_at(3, 1000, punched("O1103", "C", 300));
    punch_at(4, 1000, punched("O1104", "D", 300));
    // Late enough for the transfer to be over and the line given back to reception.
    punch_at(2, 20000, punched("O1102", "B", 2));
    test_host_type_key(KEY_DOWN, 900);
    test_host_type_key(KEY_ENTER);
    test_host_type_text("br");
    test_host_type_key(KEY_DOWN);
    test_host_type_key(KEY_ENTER);
    EXPECT_EQ(run_for(30000), 0);
    // Compared as a whole, so it also shows that the receptions beside it put no XOFF or XON on
    // NC2's line.
    EXPECT_EQ(test_nc_received_text(nc_[2]), "\nO1001 (BRACKET)\nG0 X10.0\nM30\n\n%");
    // The part letter follows from the COM number, as in the punches above: 1 gives A, 3 gives C,
    // 4 gives D.
    for (int com : {1, 3, 4})
        EXPECT_TRUE(same_text(read_file("received/nc" + std::to_string(com) + "/o110" + std::to_string(com) + ".nc"),
                              stored(punched("O110" + std::to_string(com), std::string(1, char('A' + com - 1)), 300))))
            << com;
    // The line lent to the transfer listens again afterwards.
    EXPECT_TRUE(same_text(read_file("received/nc2/o1102.nc"), stored(punched("O1102", "B", 2))));
}

TEST_F(ReceiveTest, a_transfer_to_an_nc_in_mid_punch_cuts_its_reception_short) {
    punch_at(2, 500, punched("O1201", "HALF", 400));
    test_host_type_key(KEY_DOWN, 900);
    test_host_type_key(KEY_ENTER);
    test_host_type_text("br");
    test_host_type_key(KEY_DOWN);
    test_host_type_key(KEY_ENTER);
    EXPECT_EQ(run_for(20000), 0);
    EXPECT_EQ(test_nc_received_text(nc_[2]), "\nO1001 (BRACKET)\nG0 X10.0\nM30\n\n%");
    EXPECT_FALSE(file_exists("received/nc2/o1201.nc"));
    std::string cut = read_file("received/nc2/o1201.cut");
    EXPECT_EQ(cut.rfind("%\r\nO1201 (HALF)\r\n", 0), 0u);
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 1u) << warnings.back();
    EXPECT_NE(warnings[0].find("kept apart, cut short: line taken by a transfer"), std::string::npos) << warnings[0];
}

TEST_F(ReceiveTest, a_received_part_joins_the_catalogue_when_a_path_line_covers_it) {
    // Within RESTARTDELAY of its end the menu restarts with the rebuilt
    // catalogue, and NC1's list shows the received part; not with REBUILD=0.
    for (const char* rebuild : {"1", "0"}) {
        SCOPED_TRACE(rebuild);
        TearDown();
        SetUp();
        write_file("paths.ini", ":F:progs\\*.nc\r\n:1:received\\nc1\\*.nc\r\n");
        punch_at(1, 1000, punched("O4321", "NEW-PART", 2));  // ends 1.1 s in
        std::string list;
        // The reception ends by 1100 ms and the delay is 10 s, so at 11200 ms a restart has just
        // happened. Enter then opens the first NC's list, and the script keeps the screen before
        // Esc leaves it.
        test_host_wait_ms(11200);
        test_host_type_key(KEY_ENTER);
        test_host_script([&list] { list = test_host_screen(); });
        test_host_type_key(KEY_ESC);
        EXPECT_EQ(run_for(100, "RESTARTDELAY=10\r\nREBUILD=" + std::string(rebuild) + "\r\n"), 0);
        EXPECT_TRUE(file_exists("received/nc1/o4321.nc"));
        bool picked = *rebuild == '1';
        EXPECT_EQ(list.find("NEW-PART") != std::string::npos, picked) << list;
        std::vector<std::string> status = logged("STATUS");
        // With REBUILD=0 the file is stored all the same, but neither the restart nor the new
        // entry may show.
        EXPECT_EQ(std::find(status.begin(), status.end(), "VELDAR v1.7 Restarting") != status.end(), picked);
    }
}

TEST_F(ReceiveTest, no_pick_up_while_the_operator_types_a_part_name) {
    write_file("paths.ini", ":F:progs\\*.nc\r\n:1:received\\nc1\\*.nc\r\n");
    punch_at(1, 1000, punched("O4321", "NEW-PART", 2));
    // The list is open and a letter typed around the time the program comes in at 1000 ms.
    // Backspace later clears the letter, so the whole list is on the screen when it is looked at,
    // still without the new part.
    test_host_type_key(KEY_ENTER, 500);
    test_host_type_key('b');
    test_host_wait_ms(60000);  // within SELECTTIMEOUT
    test_host_type_key(KEY_BACKSPACE);
    std::string list;
    test_host_script([&list] { list = test_host_screen(); });
    EXPECT_EQ(run_for(100), 0);
    EXPECT_EQ(list.find("NEW-PART"), std::string::npos);
    EXPECT_TRUE(file_exists("received/nc1/o4321.nc"));
    // Index 1 is the line right after the start-up message, so no restart was logged ahead of it.
    EXPECT_EQ(logged("STATUS")[1], "Received O4321 \"NEW-PART\" from \"MILL-A\": " +
                                      std::to_string(stored(punched("O4321", "NEW-PART", 2)).size()) +
                                      " bytes, received/nc1/o4321.nc, 0 errors");
}

TEST_F(ReceiveTest, each_reception_gets_its_cue_after_the_transfer) {
    punch_at(1, 1000, punched("O1", "X", 1));
    // SOUND=1 stands behind the fixture's SOUND=0 in the file and is the one that counts.
    EXPECT_EQ(run_for(5000, "SOUND=1\r\n"), 0);
    EXPECT_EQ(heard_cues(), "SVD");
}

TEST_F(ReceiveTest, without_the_keys_nothing_listens) {
    // Replaces the fixture's configuration before run_for() writes it, leaving out NC1RECEIVE. The
    // NC still punches, but its line is not served, no library directory is made, and the log
    // holds start and shutdown alone.
    config_ = "NC1NAME=MILL-A\r\nNC1COMM=1\r\nSOUND=0\r\n";
    punch_at(1, 1000, punched("O1", "X", 1));
    EXPECT_EQ(run_for(10000), 0);
    EXPECT_FALSE(file_exists("received"));
    EXPECT_EQ(line_service_state(0), LINE_SERVICE_OFF);
    EXPECT_EQ(logged("STATUS"), (std::vector<std::string>{"VELDAR v1.7 Starting up", "VELDAR v1.7 Shutting down"}));
}

}  // namespace
