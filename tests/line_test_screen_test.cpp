// The line test screen from the NC menu (Ctrl+E then F7) on the test host:
// what it shows for each fault, its keys, and that closing it puts the line
// back; without LINETEST the keys do what they always did.
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/keys.h"
#include "pc/host/test_line.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "serial/uart_driver.h"
#include "station/station.h"
#include "test_support.h"

namespace {

// Drives the NC menu from a queue: a test writes the settings, queues keys, waits and callbacks,
// and then select_nc() works through them on the test host. Nothing queued takes effect before
// that call, so checks on the screen or the modem lines in mid-run have to be queued as well. The
// simulated NC sits on COM2, the port that configure() gives to NC2. What a run leaves behind,
// such as the port, the bytes received and the log, is checked after select_nc() has returned.
class LineTestScreenTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        nc_ = test_nc_attach(2);
    }
    // The port is closed while the host from SetUp is still in place, so a test that stops early
    // does not hand an open port to the next one.
    void TearDown() override {
        serial_close();
        StationDirTest::TearDown();
    }
    // Two NCs, the second on COM2, these lines added; the menu with NC2 highlighted.
    void configure(const std::string& lines) {
        write_file("veldar.ini", "SOUND=0\r\nERRLEVEL=0\r\nNC1COMM=1\r\nNC1NAME=Mill\r\nNC2COMM=2\r\n"
                                 "NC2NAME=Lathe\r\nNC2DATA=8\r\nNC2PARITY=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n" +
                                     lines);
        ASSERT_EQ(load_settings(), 1);
        // The table test calls this once per row within a single test, so the parts of the row
        // before are dropped before the catalogue is loaded again.
        free_nc_part_list();
        free_part_catalogue();
        write_file("parts.ini", ":F:BRACKET\r\nprog\\bracket.nc\r\n");
        ASSERT_EQ(load_part_catalogue(), 1);
        ASSERT_EQ(sort_part_catalogue(), 1);
        draw_frame();
    }
    // Opens the line test on NC2 from the menu, lets ms pass, looks at the
    // screen, then has the operator do more (keys, checks), closes with Esc.
    std::string look(int64_t ms, const std::function<void()>& more = {}) {
        std::string seen;
        test_host_type_key(KEY_DOWN);
        test_host_type_key(KEY_PREFIX);
        test_host_type_key(KEY_F7);
        test_host_wait_ms(ms);
        // Capturing seen by reference is sound because the callback runs inside the select_nc()
        // call below, while this frame is still alive.
        test_host_script([&seen] { seen = test_host_screen(); });
        // This runs while the queue is being built, before the menu starts. It should therefore
        // queue its steps; a check made directly in it would see the station before the test
        // screen opens.
        if (more) more();
        test_host_type_key(KEY_ESC);
        EXPECT_EQ(select_nc(), OUTCOME_GO_ON);  // the menu is drawn again from the start
        return seen;
    }
    TestNc* nc_ = nullptr;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(LineTestScreenTest, each_fault_in_plain_words) {
    const int DCD_CTS = LINE_CTS | LINE_DCD;
    const struct {
        const char* name;
        const char* ini;
        std::function<void(TestNc*)> nc_does;
        // Time between F7 and the look at the screen. It decides the verdict on a silent line:
        // after 2000 ms the advice is still to let the NC send, after 11000 ms it is "Nothing at
        // all".
        int64_t wait_ms;
        // Pieces that must all occur somewhere on the screen, in any order; a piece may be just
        // the start of a longer line.
        std::vector<std::string> shown;
    } cases[] = {
        {"nothing at all", "", [](TestNc*) {}, 11000,
         {"Likely fault: Nothing at all: wrong port or cable, or the NC does not send.",
          "Seen    bytes 0  XON 0  XOFF 0"}},
        {"nothing yet", "", [](TestNc*) {}, 2000, {"Likely fault: Nothing received yet: let the NC send, or press F3."}},
        {"no DSR", "NC2HANDSHAKE=2\r\n", [DCD_CTS](TestNc* nc) { test_nc_set_modem(nc, DCD_CTS); }, 500,
         {"In    CTS on   DSR off  DCD on   RI off",
          "Likely fault: No DSR: the cable, or the handshake setting (NC2HANDSHAKE).", "Handshake DTR/DSR"}},
        {"no CTS under RTS/CTS", "NC2HANDSHAKE=1\r\n",
         [](TestNc* nc) { test_nc_set_modem(nc, LINE_DSR | LINE_DCD); }, 500,
         {"Likely fault: No CTS: the NC holds the line, or the cable has no RTS/CTS."}},
        {"framing errors", "",
         [](TestNc* nc) { test_nc_send_garbled(nc, {'x', 'y', 'z'}, LINE_FRAMING_ERROR, 100); }, 500,
         {"Errors  parity 0  framing 3  overrun 0  break 0",
          "Likely fault: Framing or parity errors: rate or framing differ from the NC's."}},
        {"parity errors", "", [](TestNc* nc) { test_nc_send_garbled(nc, {'x'}, LINE_PARITY_ERROR, 100); }, 500,
         {"Errors  parity 1  framing 0", "Likely fault: Framing or parity errors"}},
        {"bytes in hex and as text, XON and XOFF counted", "",
         [](TestNc* nc) { test_nc_send(nc, {'O', '1', '\r', '\n', 19, 17, 0xFF}, 100); }, 500,
         {"  4F 31 0D 0A 13 11 FF    ", "    O1.....   ", "Seen    bytes 7  XON 1  XOFF 1",
          "Likely fault: No fault seen."}},
        {"no modem lines", "", [](TestNc* nc) { test_nc_set_modem(nc, -1); }, 500,
         {"In    no modem lines on this line (a pty or a raw TCP server)"}},
        {"a line that cannot be opened", "",
         [](TestNc* nc) { test_nc_fail_open(nc, "No such file or directory"); }, 500,
         {"Likely fault: The line cannot be used: test:COM2: No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp ran once for the whole table, so each row installs its own host, resets the
        // station and attaches a new NC. Otherwise counts and faults of one row could show in the
        // next.
        test_host_install();
        reset_station_state();
        nc_ = test_nc_attach(2);
        configure(std::string("LINETEST=1\r\n") + c.ini);
        // The fault is set up before the keys run, since a refused open must be in place when the
        // screen opens the line.
        c.nc_does(nc_);
        const std::string screen = look(c.wait_ms);
        // The 8 data bits and no parity come from configure(); the 9600 baud and 1 stop bit are
        // not in its lines and so are the defaults. The heading is expected even when the line
        // cannot be opened.
        EXPECT_TRUE(contains(screen, "Line test of \"Lathe\" on COM2: 9600 baud, 8 data bits, no parity, 1 stop bit"))
            << screen;
        for (const std::string& s : c.shown) EXPECT_TRUE(contains(screen, s)) << s << "\n" << screen;
        EXPECT_EQ(serial_close(), 0) << "closing closed the port";
        EXPECT_FALSE(test_nc_dtr(nc_));
    }
}

TEST_F(LineTestScreenTest, keys_send_and_toggle_and_closing_restores_the_line) {
    configure("LINETEST=1\r\nNC2LINEEND=3\r\n");
    std::vector<std::pair<bool, bool>> modem;  // DTR, RTS as the NC saw them after each key
    // Queued between the keys, so that it records the outputs at that point of the run and not at
    // the end.
    auto note = [this, &modem] { modem.push_back({test_nc_dtr(nc_), test_nc_rts(nc_)}); };
    const std::string screen = look(200, [&] {
        test_host_script(note);
        test_host_type_key(KEY_F4);
        test_host_script(note);
        test_host_type_key(KEY_F5);
        test_host_script(note);
        test_host_type_key(KEY_F4);
        test_host_script(note);
        test_host_type_key(KEY_F1);
        test_host_type_key(KEY_F2);
        test_host_type_key(KEY_F3);
        // Lets the sending finish before Esc closes the port: XON, XOFF, 27 characters of text and
        // CR LF make 31 characters, about 32 ms at 9600 baud with 10 bits each.
        test_host_wait_ms(200);
    });
    // This screen was taken before the first F4, so it shows both outputs as the test screen sets
    // them on opening.
    EXPECT_TRUE(contains(screen, "Out   DTR on   RTS on"));
    // F4 toggles DTR and F5 toggles RTS, each leaving the other alone. The second F4 leaves DTR
    // on, so finding it off afterwards shows that closing put it back.
    EXPECT_EQ(modem, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {false, false}, {true, false}}));
    // F1 sends XON (0x11), F2 XOFF (0x13) and F3 the text, ended by CR LF under NC2LINEEND=3. A
    // hex escape takes in every hex digit that follows: the V ends \x13, but a text starting with
    // A to F would need a split literal.
    EXPECT_EQ(test_nc_received_text(nc_), "\x11\x13VELDAR LINE TEST 0123456789\r\n");
    // DTR and RTS as they were before the test; the port closed.
    EXPECT_FALSE(test_nc_dtr(nc_));
    EXPECT_FALSE(test_nc_rts(nc_));
    EXPECT_EQ(serial_close(), 0);
    const std::string log = log_texts();
    // The newline right after COM2 keeps the "ended" entry from passing for the opening one.
    EXPECT_TRUE(contains(log, "STATUS: Line test of \"Lathe\" on COM2\n")) << log;
    EXPECT_TRUE(contains(log, "STATUS: Line test of \"Lathe\" on COM2 ended\n")) << log;
}

TEST_F(LineTestScreenTest, without_linetest_the_keys_do_nothing_new) {
    configure("");
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F7);
    std::string seen;
    test_host_script([&seen] { seen = test_host_screen(); });
    // With no test screen to close, the menu itself has to be left, or select_nc() would not
    // return.
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
    EXPECT_FALSE(contains(seen, "Line test"));
    EXPECT_FALSE(test_nc_is_open(nc_));
    // Both the opening and the ended entry contain these words, so a test screen that came and
    // went would show here too.
    EXPECT_FALSE(contains(log_texts(), "Line test"));
}

}  // namespace
