// What each NC's own line settings do to a transfer on the test host: the
// NUL leader and trailer, the per-NC line end, the NC's own XON and XOFF
// characters, the wait for the NC's first XON, and that without these keys
// the NC gets exactly the bytes it always got.
#include <cstring>
#include <string>
#include <vector>

#include "cue_trace.h"
#include "pc/host/test_line.h"
#include "serial/uart_driver.h"
#include "transfer/transfer.h"
#include "transfer_support.h"

namespace {

// The fixture adds nothing of its own to BracketTransferTest; the tests share its `nc_`, the NC
// attached to the test host, and its `run()`, which takes a program and the ini text for it.
// Whatever the NC or the operator does during a transfer has to be set up before `run()`, because
// the results are read as soon as it returns.
class NcFramingTest : public BracketTransferTest {};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both the lines and the tape marks end in CR LF here, while the NC is expected to get other line
// ends: "O1000\r\n" arrives as "O1000\n\r" under TERM=1 and as "O1000\n" under TERM=0.
const char TWO_PROGRAMS[] = "%\r\nO1000\r\nG00 X0\r\nM30\r\nO2000\r\nG01 X5\r\nM30\r\n%\r\n";

// Every key added for the NC's line and its transfers, each at the value that
// keeps the old bytes.
const char NEW_KEYS_AT_DEFAULTS[] =
    "NC1WAITXON=0\nNC1LEADER=0\nNC1LINEEND=0\nNC1XON=17\nNC1XOFF=19\nNC1HANDSHAKE=0\nNC1CHECK=0\n"
    "NC1DECIMALS=4\nAUDIT=0\nSHOWSUM=0\nLINETEST=0\n";

// Each case runs twice, first with its own ini lines alone and then with the defaults appended.
// The first pass is held to literal bytes and the second to the first, so a change that shifts
// both passes alike still fails.
TEST_F(NcFramingTest, without_the_new_keys_the_nc_gets_todays_bytes) {
    const struct {
        const char* name;
        const char* ini;
        const char* nc_gets;
    } cases[] = {
        {"TERM 1, a key between programs", "TERM=1\nNC1TRANSFERMODE=1\n",
         "\n\r\n\rO1000\n\rG00 X0\n\rM30\n\r%\n\rO2000\n\rG01 X5\n\rM30\n\r\n\r%"},
        {"TERM 0, first program last", "TERM=0\nFIRSTLAST=1\n", "O2000\nG01 X5\nM30\n\n\nO1000\nG00 X0\nM30\n%"},
        {"7E1 at 19200 with a delay", "NC1BAUD=19200\nNC1DELAY=3\n", "\nO1000\nG00 X0\nM30\nO2000\nG01 X5\nM30\n\n%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes[2], logs[2], screens[2], cues[2];
        std::vector<int64_t> times[2];
        for (int with_keys = 0; with_keys < 2; ++with_keys) {
            // Both passes need a newly installed host and a newly attached NC, since their receive
            // times are compared as they stand, not as differences.
            test_host_install();
            nc_ = test_nc_attach(1);
            // The NC holds the sending once, as a real one would, and speaks up meanwhile.
            test_nc_on_receive(nc_, [](TestNc* nc, uint8_t, size_t index) {
                // The index counts from 0, so the XOFF goes out once, on the thirteenth byte, and
                // the XON follows 400 ms later. Without this test every byte would bring another
                // XOFF.
                if (index != 12) return;
                test_nc_send(nc, {19, 'x'});
                test_nc_send(nc, {17}, test_host_now_ms() + 400);
            });
            test_host_type_key(KEY_ENTER);
            test_host_type_key(KEY_ENTER);
            run(TWO_PROGRAMS, std::string(c.ini) + (with_keys ? NEW_KEYS_AT_DEFAULTS : ""));
            bytes[with_keys] = sent();
            times[with_keys] = test_nc_receive_times_us(nc_);
            logs[with_keys] = log_texts();
            screens[with_keys] = test_host_screen();
            cues[with_keys] = heard_cues();
        }
        EXPECT_EQ(bytes[0], c.nc_gets);
        EXPECT_EQ(bytes[1], bytes[0]);
        // Equal bytes could still hide an added pause; equal receive times rule that out, the hold
        // after the XOFF included.
        EXPECT_EQ(times[1], times[0]);
        EXPECT_EQ(logs[1], logs[0]);
        EXPECT_EQ(screens[1], screens[0]);
        EXPECT_EQ(cues[1], cues[0]);
        EXPECT_EQ(cues[0], "T");
    }
}

TEST_F(NcFramingTest, leader_trailer_and_line_ends) {
    // The length is given because a string built from a plain literal would end at the first NUL
    // and be empty.
    const std::string nul3("\0\0\0", 3);
    const struct {
        const char* name;
        std::string ini;
        std::string nc_gets;
    } cases[] = {
        {"leader and trailer of NULs", "NC1LEADER=3\n", nul3 + "O1\nM30\n%" + nul3},
        {"no leader below 1", "NC1LEADER=-2\n", "O1\nM30\n%"},
        {"LF alone, whatever TERM says", "TERM=1\nNC1LINEEND=1\n", "O1\nM30\n%"},
        {"LF CR without TERM", "NC1LINEEND=2\n", "\n\rO1\n\rM30\n\r%"},
        {"CR LF", "NC1LINEEND=3\n", "\r\nO1\r\nM30\r\n%"},
        {"LF CR CR", "NC1LINEEND=4\n", "\n\r\rO1\n\r\rM30\n\r\r%"},
        {"an unknown line end follows TERM", "TERM=1\nNC1LINEEND=9\n", "\n\rO1\n\rM30\n\r%"},
        {"leader before the opening line end", "NC1LEADER=2\nNC1LINEEND=3\n",
         std::string("\0\0\r\nO1\r\nM30\r\n%\0\0", 16)},
        {"another NC's keys leave this one alone", "NC2LEADER=5\nNC2LINEEND=3\nNC3XOFF=1\n", "O1\nM30\n%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same NC serves all the cases, so the bytes of the case before must go first.
        test_nc_clear_received(nc_);
        run("O1\r\nM30\r\n", c.ini);
        EXPECT_EQ(sent(), c.nc_gets);
        EXPECT_EQ(heard_cues(), "T");
        // The screen shows the program as it always did.
        EXPECT_TRUE(contains(window_text(), "Program 1 of 1:")) << window_text();
        // The CRs meant for the NC, two a line with NC1LINEEND=4, must not turn up in the window
        // text.
        EXPECT_FALSE(contains(window_text(), "\r"));
    }
}

TEST_F(NcFramingTest, line_end_after_the_key_between_programs) {
    // One key is enough for the single gap between O1 and O2.
    test_host_type_key(KEY_ENTER);
    run("O1\nO2\n", "NC1TRANSFERMODE=1\nNC1LINEEND=3\n");
    // Each program opens with its own CR LF and closes with '%', so the line end stands between
    // the first '%' and O2 as well.
    EXPECT_EQ(sent(), "\r\nO1\r\n%\r\nO2\r\n%");
}

TEST_F(NcFramingTest, the_ncs_own_xon_and_xoff_characters) {
    // Set inside the callback and read after the run, in microseconds; its 2000000 must match the
    // 2000 ms after which the '$' is sent.
    int64_t release_us = 0;
    test_nc_on_receive(nc_, [&](TestNc* nc, uint8_t, size_t index) {
        // If this were heeded, the sending would stall long before index 40, where the real hold
        // is set off.
        if (index == 5) test_nc_send(nc, {19});  // DC3 means nothing to this NC
        if (index == 40) {
            release_us = test_host_now_us() + 2000000;
            test_nc_send(nc, {'#'});
            // If DC1 released the hold, characters would arrive from 500 ms on and push the count
            // before the release past its upper bound.
            test_nc_send(nc, {17, 'z'}, test_host_now_ms() + 500);  // nor does DC1
            test_nc_send(nc, {'$'}, test_host_now_ms() + 2000);
        }
    });
    std::string file;
    // Ten lines of 9 characters make 90, so plenty is left to send when the hold starts at index
    // 40.
    for (int i = 0; i < 10; ++i) file += "G01 X" + std::to_string(100 + i) + "\n";
    run(file, "NC1XOFF=35\nNC1XON=36\nTRANSFERTIMEOUT=10\n");
    EXPECT_EQ(sent(), file + "%");
    const auto& times = test_nc_receive_times_us(nc_);
    // Held within two characters of the '#', until the '$'.
    size_t before_release = 0;
    for (int64_t t : times)
        if (t < release_us) ++before_release;
    // Indexes 0 to 40 are 41 characters, the last being the one that sets off the '#'; two more
    // may follow before the hold takes effect, hence 43.
    EXPECT_GE(before_release, 41u);
    EXPECT_LE(before_release, 43u);
    // DC3 early on held nothing: the first 40 characters went back to back.
    EXPECT_LT(times.at(40) - times.at(0), 40 * 1100);
    EXPECT_EQ(heard_cues(), "T");
}

TEST_F(NcFramingTest, waiting_for_the_ncs_first_xon) {
    // The operator walks to the machine and presses cycle start after 3 s.
    test_nc_send(nc_, {'?', 19, 0xFF}, 1000);
    test_nc_send(nc_, {17}, 3000);
    run("O1\nM30\n", "NC1WAITXON=60\nNC1LEADER=1\n");
    EXPECT_EQ(sent(), std::string("\0O1\nM30\n%\0", 10));
    // The first byte received is the leader's NUL, so this shows that the leader too waits for the
    // XON, and that the bytes sent at 1000 ms did not start the transfer.
    EXPECT_GE(test_nc_receive_times_us(nc_).at(0), 3000 * 1000);
    const std::string screen = window_text();
    EXPECT_TRUE(contains(screen, "Waiting for XON from \"Lathe\"; Esc stops....")) << screen;
    EXPECT_TRUE(contains(screen, "Finish transfering"));
    // The whole log is compared, so the wait must add no line of its own when the XON comes.
    EXPECT_EQ(log_texts(),
              "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "DEBUG2: MSG2 Opened program file: bracket.nc\n"
              "DEBUG2: MSG5 Opened serial port. COM1\n"
              "DEBUG2: MSG7 Sent program 1 of 1\n"
              "DEBUG2: MSG11 Closed program file: \"bracket.nc\"\n"
              "DEBUG2: MSG12 Closed serial port. COM1\n");
    EXPECT_EQ(heard_cues(), "T");
}

TEST_F(NcFramingTest, waiting_for_the_first_xon_ends_by_its_time_out_or_esc) {
    const struct {
        const char* name;
        const char* ini;
        // Other negative values choose a different event, 500 ms after the start: -2 types an 'x',
        // -3 has the NC send DC1.
        int64_t esc_at_ms;  // -1: no Esc
        int64_t min_ms, max_ms;
        // Null marks the case ended by Esc, which must leave neither a warning nor a cue.
        const char* warning;
    } cases[] = {
        {"no XON within the time", "NC1WAITXON=5\nKEYTIMEOUT=1\n", -1, 5000, 6100,
         "No XON from \"Lathe\" within 5 seconds."},
        {"Esc at the station", "NC1WAITXON=300\n", 2000, 2000, 2100, nullptr},
        {"another key does not stop it", "NC1WAITXON=3\nKEYTIMEOUT=1\n", -2, 3000, 4100,
         "No XON from \"Lathe\" within 3 seconds."},
        {"the NC's own XON, not DC1", "NC1WAITXON=2\nNC1XON=36\nKEYTIMEOUT=1\n", -3, 2000, 3100,
         "No XON from \"Lathe\" within 2 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_host_install();
        nc_ = test_nc_attach(1);
        const int64_t start = test_host_now_ms();
        // Scheduled before the run, because the key has to arrive while `run()` is still waiting.
        if (c.esc_at_ms >= 0) test_host_at(start + c.esc_at_ms, [] { test_host_push_key_now(KEY_ESC); });
        if (c.esc_at_ms == -2) test_host_at(start + 500, [] { test_host_push_key_now('x'); });
        if (c.esc_at_ms == -3) test_nc_send(nc_, {17}, start + 500);
        run("O1\nM30\n", c.ini);
        // Not even the closing '%' may go out when the wait ends without an XON.
        EXPECT_EQ(sent(), "");
        const std::string log = log_texts(), screen = window_text();
        // The port is opened before the wait and must be closed again however the wait ends; MSG7,
        // the line for a program sent, must be missing.
        EXPECT_TRUE(contains(log, "DEBUG2: MSG5 Opened serial port. COM1\n"));
        EXPECT_TRUE(contains(log, "DEBUG2: MSG12 Closed serial port. COM1\n"));
        EXPECT_FALSE(contains(log, "MSG7"));
        if (c.warning) {
            EXPECT_TRUE(contains(log, std::string("WARNING: ") + c.warning + "\n")) << log;
            EXPECT_EQ(heard_cues(), "W");
            EXPECT_TRUE(contains(screen, "Transfer timed out....")) << screen;
            const int64_t ended_ms = test_host_tones().at(0).ms - 300 - start;
            EXPECT_GE(ended_ms, c.min_ms);
            EXPECT_LE(ended_ms, c.max_ms);
        } else {
            EXPECT_EQ(heard_cues(), "");
            EXPECT_FALSE(contains(log, "WARNING"));
            // With no cue to date the end by, the host clock after the run is used: at least 2000
            // ms shows that the wait lasted until the Esc.
            EXPECT_GE(test_host_now_ms() - start, c.min_ms);
        }
        EXPECT_FALSE(contains(screen, "Finish"));
    }
}

}  // namespace
