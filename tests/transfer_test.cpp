// The transfer engine on the test host: what the in-process NC receives,
// what the window shows and what the log holds, for the worked example both
// ways, the program count and program starts, the pauses and prompts between
// programs, XON/XOFF with its time-out, every ending, a line that cannot be
// opened or is lost, and program files and NCs that misbehave.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "cue_trace.h"
#include "pc/host/test_line.h"
#include "serial/uart_driver.h"
#include "transfer/transfer.h"
#include "transfer_support.h"

namespace {

// Adds arrival times to the fixture, for the tests of pauses and delays. The index counts the
// characters the NC has received since they were last cleared, from 0. at() throws if fewer
// arrived, so a missing character fails the test instead of reading past the end.
class TransferTest : public BracketTransferTest {
protected:
    // Virtual ms at which the NC had received the character at this index.
    int64_t received_at_ms(size_t index) const { return test_nc_receive_times_us(nc_).at(index) / 1000; }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The MSG7 lines of the log, as "a/b a/b ...".
std::string sent_program_lines() {
    // Collects the numbers of each MSG7 line in log order, so a case can state a whole transfer's
    // progress as one short string: "MSG7 Sent program 1 of 2" becomes "1/2". configure() removes
    // the log before each run, so only the last transfer is seen.
    std::string log = log_texts(), out;
    const std::string key = "MSG7 Sent program ";
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) {
        size_t end = log.find('\n', p);
        std::string nums = log.substr(p + key.size(), end - p - key.size());
        // " of " is four characters long. A MSG7 line without it makes replace() throw, which
        // fails the test.
        nums.replace(nums.find(" of "), 4, "/");
        out += (out.empty() ? "" : " ") + nums;
    }
    return out;
}

const char EXAMPLE[] = "%\r\nO1000\r\nG00 X0\r\nM30\r\nO2000\r\nG01 X5\r\nM30\r\n%\r\n";

// Mode 1 stops for a key between the programs and TERM=1 sends LF CR for a line end. Two waits
// need two keys: the prompt before program 2 and the final wait, which ERRLEVEL=0 from configure()
// turns on.
TEST_F(TransferTest, worked_example_with_term_and_a_key_between_programs) {
    test_host_type_key(KEY_ENTER);  // at the prompt
    test_host_type_key(KEY_ENTER);  // at the final key wait (ERRLEVEL 0)
    run(EXAMPLE, "TERM=1\nNC1TRANSFERMODE=1\nFIRSTLAST=0\n");
    EXPECT_EQ(sent(),
              "\n\r"
              "\n\r"
              "O1000\n\rG00 X0\n\rM30\n\r"
              "%\n\r"
              "O2000\n\rG01 X5\n\rM30\n\r"
              "\n\r"
              "%");
    EXPECT_EQ(window_text(),
              "Transfering \"BRACKET\" to \"Lathe\" on COM1 at 10:15:00 am\n"
              "Program 1 of 2:\n"
              "\n"
              "\n"
              "O1000\n"
              "G00 X0\n"
              "M30\n"
              "\n"
              "Press any key to continue with program 2 of 2....\n"
              "Program 2 of 2:\n"
              "\n"
              "O2000\n"
              "G01 X5\n"
              "M30\n"
              "\n"
              "\n"
              "Finish transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "\n"
              "Press any key to return....\n");
    // The MSG7 line for a program is written when the next one starts, or at the end for the last
    // one. That is why both stand between the opening of the port and the closing of the file.
    EXPECT_EQ(log_texts(),
              "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "DEBUG2: MSG2 Opened program file: bracket.nc\n"
              "DEBUG2: MSG5 Opened serial port. COM1\n"
              "DEBUG2: MSG7 Sent program 1 of 2\n"
              "DEBUG2: MSG7 Sent program 2 of 2\n"
              "DEBUG2: MSG11 Closed program file: \"bracket.nc\"\n"
              "DEBUG2: MSG12 Closed serial port. COM1\n");
    EXPECT_EQ(heard_cues(), "T");
    // Zero left over proves that both keys were taken, so neither wait was skipped.
    EXPECT_EQ(test_host_script_left(), 0u);
}

// FIRSTLAST=1 skips to what follows the first M30, sends to the end of the file, then returns to
// the start and sends the first program. Programs are numbered in the order sent, so O2000 is
// program 1 of 2. ERRLEVEL=1 avoids the final key wait, as no key is queued.
TEST_F(TransferTest, worked_example_first_program_last_without_term) {
    run(EXAMPLE, "ERRLEVEL=1\nTERM=0\nNC1TRANSFERMODE=0\nFIRSTLAST=1\n");
    EXPECT_EQ(sent(),
              "O2000\nG01 X5\nM30\n"
              "\n"   // line 8, its '%' dropped
              "\n"   // line 1 after the return to the start
              "O1000\nG00 X0\nM30\n"
              "%");
    EXPECT_EQ(window_text(),
              "Transfering \"BRACKET\" to \"Lathe\" on COM1 at 10:15:00 am\n"
              "Program 1 of 2:\n"
              "\n"
              "O2000\n"
              "G01 X5\n"
              "M30\n"
              "\n"
              "\n"
              "Program 2 of 2:\n"
              "\n"
              "O1000\n"
              "G00 X0\n"
              "M30\n"
              "\n"
              "Finish transfering \"BRACKET\" to \"Lathe\" on COM1\n");
    EXPECT_EQ(log_texts(),
              "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "DEBUG2: MSG2 Opened program file: bracket.nc\n"
              "DEBUG2: MSG5 Opened serial port. COM1\n"
              "DEBUG2: MSG7 Sent program 1 of 2\n"
              "DEBUG2: MSG7 Sent program 2 of 2\n"
              "DEBUG2: MSG11 Closed program file: \"bracket.nc\"\n"
              "DEBUG2: MSG12 Closed serial port. COM1\n");
    EXPECT_EQ(heard_cues(), "T");
}

TEST_F(TransferTest, file_contents_reach_the_nc_without_percent_cr_or_what_follows_ctrl_z) {
    std::string binary;
    // Byte 26 is Ctrl-Z, which ends the file, so it is left out to let the other 255 reach the
    // engine. Without '%' and CR the NC gets 253 of them, and then the closing '%'.
    for (int b = 0; b < 256; ++b)
        if (b != 26) binary += char(b);
    std::string binary_sent;  // the lone CR (followed by 14) and '%' stay home
    for (char c : binary)
        if (c != '%' && c != '\r') binary_sent += c;
    const std::string long_line(10000, 'X');
    // file and nc_gets are std::string because one case holds NUL bytes; it gives the length 6
    // explicitly, as a plain literal would end at the first NUL. In programs, "1/0" means that no
    // program was counted, yet the numbering still begins at 1.
    const struct {
        const char* name;
        std::string file;
        std::string ini;
        std::string nc_gets;
        const char* programs;  // MSG7 lines
    } cases[] = {
        {"empty file", "", "", "%", "1/0"},
        {"no program line", "G00\r\nM30\r\n", "", "G00\nM30\n%", "1/0"},
        {"percent inside a comment", "O1\r\n(50% FEED)\r\n", "", "O1\n(50 FEED)\n%", "1/1"},
        {"only percent", "%%%\r\n%", "", "\n%", "1/0"},
        {"ctrl z ends the file", "O1\r\nM30\r\n\x1aO2\r\nM30\r\n", "", "O1\nM30\n%", "1/1"},
        {"lf line ends", "O1\nM30\n", "", "O1\nM30\n%", "1/1"},
        {"lone cr is not sent", "O1\rG1\r\r\nM30", "", "O1G1\nM30%", "1/1"},
        {"a lone cr before an O starts no program", "O1\r\nM30\r\n\rO2\r\nM30\r\n", "", "O1\nM30\nO2\nM30\n%", "1/1"},
        {"term sends lf cr, never the file's cr", "O1\r\n\rM30\r\n", "TERM=1\n", "\n\rO1\n\rM30\n\r%", "1/1"},
        {"nul bytes", std::string("A\0B\r\n\0", 6), "", std::string("A\0B\n\0%", 6), "1/0"},
        {"binary through eight data bits", binary, "NC1DATA=8\nNC1PARITY=0\n", binary_sent + "%", "1/0"},
        {"binary through seven data bits", "\xC1\xFF\r\n", "", "A\x7F\n%", "1/0"},
        {"line of 10,000 characters", "O1\r\n" + long_line + "\r\nM30\r\n", "", "O1\n" + long_line + "\nM30\n%", "1/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("log.txt");
        // The NC stays attached for all the cases, so what it received from the one before has to
        // go first.
        test_nc_clear_received(nc_);
        run(c.file, c.ini);
        EXPECT_EQ(sent(), c.nc_gets);
        EXPECT_EQ(sent_program_lines(), c.programs);
        EXPECT_TRUE(contains(log_texts(), "MSG11 Closed program file"));
        // Bytes seven data bits cannot carry are warned of first.
        const bool wide = !contains(c.ini, "NC1DATA=8") &&
                          std::any_of(c.file.begin(), c.file.end(), [](char b) { return uint8_t(b) > 127; });
        // The cast to uint8_t above is needed because char may be signed, and 0xC1 would then
        // compare as negative. On seven data bits 0xC1 arrives as 0x41, 'A', and 0xFF as 0x7F, so
        // that case sounds the warning before the finish cue.
        EXPECT_EQ(heard_cues(), wide ? "WT" : "T");
    }
}

// Counting and starting follow different rules. The count looks past leading blanks but not past
// '%', while a start looks past a dropped '%' but not past blanks. So "%O2" gives 2/1, a second
// program of one counted, and "  O2" gives 1/2, with the second never announced.
TEST_F(TransferTest, program_count_and_program_starts) {
    const struct {
        const char* name;
        const char* file;
        const char* programs;  // MSG7 lines: at each program start and at the end
        const char* headings;  // the program headings on the screen
    } cases[] = {
        {"two programs", "O1\nG1\nO2\nG2\n", "1/2 2/2", "1/2 2/2"},
        {"%O starts a program but is not counted", "O1\nG1\n%O2\nG2\n", "1/1 2/1", "1/1 2/1"},
        {"indented O is counted but starts none", "O1\nG1\n  O2\nG2\n", "1/2", "1/2"},
        {"lower-case o does neither", "O1\no2\nG2\n", "1/1", "1/1"},
        {"O inside a line does neither", "O1\nG1 O2\n", "1/1", "1/1"},
        {"no program at all", "G1\n", "1/0", "1/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("log.txt");
        run(c.file);
        EXPECT_EQ(sent_program_lines(), c.programs);
        std::string screen = window_text(), headings;
        // The capital P picks out the headings "Program 1 of 2:" and passes over the prompt's
        // "program 2 of 2". The 8 is the length of "Program ", and the colon ends the numbers.
        for (size_t p = screen.find("Program "); p != std::string::npos; p = screen.find("Program ", p + 1)) {
            size_t end = screen.find(':', p);
            std::string nums = screen.substr(p + 8, end - p - 8);
            nums.replace(nums.find(" of "), 4, "/");
            headings += (headings.empty() ? "" : " ") + nums;
        }
        EXPECT_EQ(headings, c.headings);
    }
}

// The cases stand at the edges of the conversion: hour 0 shows as 12 am, 12 stays 12 but turns to
// pm, and 13 becomes 1. Minutes and seconds keep their leading zero, the hour has none.
TEST_F(TransferTest, heading_shows_a_twelve_hour_clock) {
    const struct {
        int hour, minute, second;
        const char* shown;
    } cases[] = {
        {0, 5, 9, "12:05:09 am"}, {9, 0, 0, "9:00:00 am"},   {11, 59, 59, "11:59:59 am"},
        {12, 5, 9, "12:05:09 pm"}, {13, 5, 9, "1:05:09 pm"}, {23, 59, 59, "11:59:59 pm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        test_host_set_time(2026, 3, 2, c.hour, c.minute, c.second);
        run("");
        const std::string screen = window_text();
        EXPECT_EQ(screen.substr(0, screen.find('\n')),
                  std::string("Transfering \"BRACKET\" to \"Lathe\" on COM1 at ") + c.shown);
        // The twelve-hour form is for display only. shared_time must still hold the 24-hour value
        // afterwards, for instance 13 where the screen says 1.
        EXPECT_EQ(shared_time.hour, c.hour);
    }
}

// Number 7 has no port of its own, so the transfer falls back to COM1, where nc_ is attached. The
// texts on the screen and in the log keep the number from the settings. The framing is checked
// too, because the NC's other settings must still apply after the fallback.
TEST_F(TransferTest, com_number_outside_the_table_is_shown_as_given_and_uses_com1) {
    run("O1\n", "NC1COMM=7\nNC1BAUD=19200\nNC1DATA=8\nNC1STOP=2\nNC1PARITY=0\n");
    EXPECT_EQ(sent(), "O1\n%");
    LineFraming f = test_nc_framing(nc_);
    EXPECT_EQ(f.bps, 19200);
    EXPECT_EQ(f.data_bits, 8);
    EXPECT_EQ(f.parity, Parity::NONE);
    EXPECT_EQ(f.stop_bits, 2);
    EXPECT_TRUE(contains(window_text(), "on COM7 at "));
    EXPECT_TRUE(contains(window_text(), "Finish transfering \"BRACKET\" to \"Lathe\" on COM7"));
    const std::string log = log_texts();
    EXPECT_TRUE(contains(log, "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM7\n"));
    EXPECT_TRUE(contains(log, "MSG5 Opened serial port. COM7\n"));
    EXPECT_TRUE(contains(log, "MSG12 Closed serial port. COM7\n"));
}

TEST_F(TransferTest, final_key_wait_only_with_errlevel_0) {
    // This key is meant to stay queued through the first run, which has no final wait, and to be
    // used up by the second run.
    test_host_type_key('x');
    run("O1\n", "ERRLEVEL=1\n");
    EXPECT_FALSE(contains(window_text(), "Press any key to return...."));
    EXPECT_EQ(test_host_script_left(), 1u);  // nobody looked at the keyboard

    const int64_t start = test_host_now_ms();
    run("O1\n", "ERRLEVEL=0\nKEYTIMEOUT=30\n");
    EXPECT_TRUE(contains(window_text(), "Press any key to return...."));
    EXPECT_EQ(test_host_script_left(), 0u);
    EXPECT_LT(test_host_now_ms() - start, 30000);  // the key ended the wait

    // Without a key the wait ends after KEYTIMEOUT seconds (and at most one more).
    const int64_t idle = test_host_now_ms();
    // An empty file sends only the closing '%', and SOUND=0 keeps cues out of the measured time.
    // What remains is the wait: 5 s, up to one second more, and 100 ms for the rest of the run.
    run("", "ERRLEVEL=0\nKEYTIMEOUT=5\nSOUND=0\n");
    EXPECT_GE(test_host_now_ms() - idle, 5000);
    EXPECT_LE(test_host_now_ms() - idle, 6100);
}

// Both conditions are needed: mode 2 and a delay above zero. A negative INTERDELAY counts as none,
// and modes 0 and 3 ignore the setting.
TEST_F(TransferTest, pause_between_programs_only_in_mode_2_with_interdelay) {
    const struct {
        const char* ini;
        bool pauses;
    } cases[] = {
        {"NC1TRANSFERMODE=2\nINTERDELAY=500\n", true},
        {"NC1TRANSFERMODE=2\nINTERDELAY=0\n", false},
        {"NC1TRANSFERMODE=2\nINTERDELAY=-5\n", false},
        {"NC1TRANSFERMODE=3\nINTERDELAY=500\n", false},
        {"NC1TRANSFERMODE=0\nINTERDELAY=500\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        test_nc_clear_received(nc_);
        run("O1\nO2\n", c.ini);
        // An ASSERT, because the indexes below rely on this exact text: in "O1\nO2\n%" index 2 is
        // the first LF and index 3 the second 'O'.
        ASSERT_EQ(sent(), "O1\nO2\n%");
        // The gap before the 'O' of the second program (index 3).
        int64_t gap = received_at_ms(3) - received_at_ms(2);
        // The pause starts as the LF is handed to the UART, a character before it ends.
        if (c.pauses) EXPECT_GE(gap, 498);
        else EXPECT_LT(gap, 100);
        EXPECT_EQ(sent_program_lines(), "1/2 2/2");
        std::filesystem::remove("log.txt");
    }
}

// The delay belongs to bytes read, not bytes sent. With 40 ms each, 'A' and the unsent '%' put 80
// ms between 'A' and 'B', while 'B' alone puts 40 ms before the LF.
TEST_F(TransferTest, delay_follows_every_byte_taken_from_the_file) {
    run("A%B\n", "NC1DELAY=40\n");
    EXPECT_EQ(sent(), "AB\n%");
    // A, then the dropped '%' with its own delay, then B.
    EXPECT_GE(received_at_ms(1) - received_at_ms(0), 80);
    EXPECT_GE(received_at_ms(2) - received_at_ms(1), 40);
}

TEST_F(TransferTest, esc_at_the_prompt_leaves_the_nc_with_the_percent_and_nothing_more) {
    test_host_type_key(KEY_ESC);
    run("O1\nG1\nO2\nG2\n", "NC1TRANSFERMODE=1\n");
    // The '%' that mode 1 adds between programs has reached the NC, so it holds a closed first
    // program although the second never follows.
    EXPECT_EQ(sent(), "O1\nG1\n%");
    EXPECT_TRUE(contains(window_text(), "Press any key to continue with program 2 of 2...."));
    EXPECT_FALSE(contains(window_text(), "Finish"));
    // No MSG7 line, since program 2 never started and the end was not reached, and no MSG11
    // either. The port is still closed and logged with MSG12.
    EXPECT_EQ(log_texts(),
              "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "DEBUG2: MSG2 Opened program file: bracket.nc\n"
              "DEBUG2: MSG5 Opened serial port. COM1\n"
              "DEBUG2: MSG12 Closed serial port. COM1\n");
    // The operator's own Esc is neither a finish nor a fault, so no cue sounds.
    EXPECT_EQ(heard_cues(), "");
}

// The NC receives the same bytes as after Esc, but the operator is told: a text on the screen, the
// warning cue, and a close line numbered MSG8 instead of MSG12. KEYTIMEOUT=3 also ends the final
// wait, as no key is queued at all.
TEST_F(TransferTest, no_key_at_the_prompt_times_out) {
    run("O1\nG1\nO2\nG2\n", "NC1TRANSFERMODE=1\nKEYTIMEOUT=3\n");
    EXPECT_EQ(sent(), "O1\nG1\n%");
    EXPECT_TRUE(contains(window_text(), "Press any key to continue with program 2 of 2....\n"
                                        "\n"
                                        "Transfer timed out....\n"
                                        "\n"
                                        "Press any key to return...."));
    EXPECT_EQ(log_texts(),
              "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "DEBUG2: MSG2 Opened program file: bracket.nc\n"
              "DEBUG2: MSG5 Opened serial port. COM1\n"
              "DEBUG1: Key wait timed out.\n"
              "DEBUG2: MSG8 Closed serial port. COM1\n");
    EXPECT_EQ(heard_cues(), "W");
}

// A program file of 30 lines of 9 characters and LF: 300 bytes.
std::string thirty_lines() {
    // Each line carries its own number, 1000 to 1029, so a lost, repeated or swapped stretch shows
    // when the received text is compared. No line begins with 'O', so mode and program rules stay
    // out of the timing tests.
    std::string file;
    for (int i = 0; i < 30; ++i) file += "G01 X" + std::to_string(1000 + i) + "\n";
    return file;
}

TEST_F(TransferTest, xoff_with_junk_then_xon_resumes_with_the_next_byte) {
    int64_t xoff_at_us = 0;
    int64_t xon_at_ms = 0;
    test_nc_on_receive(nc_, [&](TestNc* nc, uint8_t, size_t index) {
        // Index 99 is the hundredth character, the LF of the tenth line. From there the NC sends
        // XOFF, 100 ms later junk with a second XOFF in it, and XON after 3 s. None of the junk
        // may release the hold, and the second XOFF must not need an XON of its own.
        if (index != 99) return;
        xoff_at_us = test_host_now_us();
        xon_at_ms = test_host_now_ms() + 3000;
        test_nc_send(nc, {19});
        test_nc_send(nc, {'j', 0, 0xFF, 19, 'k'}, test_host_now_ms() + 100);
        test_nc_send(nc, {17}, xon_at_ms);
    });
    const std::string file = thirty_lines();
    run(file, "TRANSFERTIMEOUT=10\n");
    EXPECT_EQ(sent(), file + "%");
    // Once the XOFF had arrived, at most two characters left before the XON.
    const auto& times = test_nc_receive_times_us(nc_);
    // Characters already on their way when the XOFF is sent cannot be called back. The 2 ms leave
    // time for the XOFF itself to cross the line; what arrives after that and before the XON
    // counts as overshoot.
    int overshoot = 0;
    for (size_t i = 100; i < times.size(); ++i)
        if (times[i] < xon_at_ms * 1000 && times[i] > xoff_at_us + 2000) ++overshoot;
    EXPECT_LE(overshoot, 2);
    // Indexes 100 and 101 may be the overshoot, so 102 is the first that has to wait for the XON.
    EXPECT_GE(received_at_ms(102), xon_at_ms);
    EXPECT_EQ(heard_cues(), "T");
}

// The wait may run up to a second past the setting, and 10 ms are allowed on top: 2 s gives 2000
// to 3010 ms. Zero and negative values both end it within about a second instead of waiting for
// ever.
TEST_F(TransferTest, xoff_without_xon_ends_with_the_flow_control_time_out) {
    const struct {
        int timeout;
        int64_t min_ms, max_ms;  // from the XOFF to the end of the wait
    } cases[] = {{2, 2000, 3010}, {0, 0, 1010}, {-4, 0, 1010}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        std::filesystem::remove("log.txt");
        test_nc_clear_received(nc_);
        int64_t xoff_ms = -1;
        test_nc_on_receive(nc_, [&](TestNc* nc, uint8_t, size_t index) {
            if (index == 9) {
                test_nc_send(nc, {19});
                xoff_ms = test_host_now_ms();
            }
        });
        run(thirty_lines(), "TRANSFERTIMEOUT=" + std::to_string(c.timeout) + "\nKEYTIMEOUT=1\n");
        const std::string got = sent();
        // The XOFF goes out at the tenth character, and two more may follow as overshoot, which
        // makes 12.
        EXPECT_LE(got.size(), 12u);
        EXPECT_EQ(got, thirty_lines().substr(0, got.size()));  // no closing '%'
        EXPECT_EQ(heard_cues(), "W");
        // The warning cue begins with 300 ms of silence right after the wait.
        const int64_t ended_ms = test_host_tones().at(0).ms - 300;
        EXPECT_GE(ended_ms - xoff_ms, c.min_ms);
        EXPECT_LE(ended_ms - xoff_ms, c.max_ms);
        EXPECT_TRUE(contains(window_text(), "Transfer timed out....\n\nPress any key to return...."));
        const std::string log = log_texts();
        EXPECT_TRUE(contains(log, "DEBUG2: MSG5 Opened serial port. COM1\n"
                                  "WARNING: Transfer timed out.\n"
                                  "DEBUG2: MSG10 Closed serial port. COM1\n"));
        EXPECT_FALSE(contains(log, "MSG7"));
        EXPECT_FALSE(contains(log, "MSG11"));
    }
}

// Steps of the calendar clock as NTP or a manual `date` make them: back and
// forward an hour, forward a day.
constexpr int64_t CALENDAR_STEPS[] = {-3600, 3600, 86400};

TEST_F(TransferTest, a_calendar_step_moves_neither_the_pacing_nor_an_xoff_hold) {
    // Steps while sending and while an XOFF holds the line; the XON comes 3 s
    // after the XOFF, well within the time-out. Each character's end counts
    // from the first one, those after the hold from the XON.
    auto timeline_with_step = [this](int64_t step) {
        test_nc_clear_received(nc_);
        int64_t xon_us = 0;
        test_nc_on_receive(nc_, [step, &xon_us](TestNc* nc, uint8_t, size_t index) {
            if (index == 50) test_host_step_calendar(step);
            if (index == 99) {
                test_nc_send(nc, {19});
                test_host_at(test_host_now_ms() + 1000, [step] { test_host_step_calendar(step); });
                xon_us = (test_host_now_ms() + 3000) * 1000;
                test_nc_send(nc, {17}, xon_us / 1000);
            }
        });
        run(thirty_lines(), "TRANSFERTIMEOUT=5\n");
        EXPECT_EQ(sent(), thirty_lines() + "%");
        std::vector<int64_t> timeline;
        // xon_us falls on a whole millisecond, so its distance from the first character can vary
        // by a fraction of one between runs. Counting from the first character before the XON, and
        // from the XON after it, keeps that out of the comparison.
        for (int64_t t : test_nc_receive_times_us(nc_))
            timeline.push_back(t < xon_us ? t - test_nc_receive_times_us(nc_)[0] : t - xon_us);
        return timeline;
    };
    // A step of 0 takes the same path and gives the reference. The others must match it to the
    // microsecond, which the host's virtual time makes possible.
    const std::vector<int64_t> steady = timeline_with_step(0);
    for (int64_t step : CALENDAR_STEPS) {
        SCOPED_TRACE(step);
        EXPECT_EQ(timeline_with_step(step), steady);
    }
}

TEST_F(TransferTest, a_calendar_step_neither_ends_nor_stretches_a_time_out) {
    // The flow control time-out after an XOFF that no XON follows, and the key
    // wait between programs; the calendar steps a second into each.
    for (int64_t step : CALENDAR_STEPS) {
        SCOPED_TRACE(step);
        std::filesystem::remove("log.txt");
        test_nc_clear_received(nc_);
        int64_t xoff_ms = -1;
        test_nc_on_receive(nc_, [&](TestNc* nc, uint8_t, size_t index) {
            if (index != 9) return;
            test_nc_send(nc, {19});
            xoff_ms = test_host_now_ms();
            // The step falls halfway into the 2 s time-out. Were the wait measured by the
            // calendar, an hour forward would end it at once and an hour back would stretch it far
            // beyond the 3010 ms allowed below.
            test_host_at(xoff_ms + 1000, [step] { test_host_step_calendar(step); });
        });
        run(thirty_lines(), "TRANSFERTIMEOUT=2\nKEYTIMEOUT=1\n");
        EXPECT_TRUE(contains(log_texts(), "WARNING: Transfer timed out.\n"));
        int64_t ended_ms = test_host_tones().at(0).ms - 300;  // the warning cue's silence
        EXPECT_GE(ended_ms - xoff_ms, 2000);
        EXPECT_LE(ended_ms - xoff_ms, 3010);

        std::filesystem::remove("log.txt");
        test_nc_clear_received(nc_);
        // The handler from the first half would send XOFF again at the tenth character. The second
        // half is about the key wait alone, so it is taken off.
        test_nc_on_receive(nc_, nullptr);
        int64_t prompt_ms = -1;
        // Types no key: it only notes when the station is waiting at the prompt and sets the
        // calendar step for a second later, so the 3 s wait still runs out.
        test_host_script([&] {
            prompt_ms = test_host_now_ms();
            test_host_at(prompt_ms + 1000, [step] { test_host_step_calendar(step); });
        });
        run("O1\nO2\n", "NC1TRANSFERMODE=1\nKEYTIMEOUT=3\n");
        EXPECT_EQ(sent(), "O1\n%");
        EXPECT_TRUE(contains(log_texts(), "DEBUG1: Key wait timed out.\n"));
        ended_ms = test_host_tones().at(0).ms - 300;
        EXPECT_GE(ended_ms - prompt_ms, 3000 - 20);  // the script looks a think time in
        EXPECT_LE(ended_ms - prompt_ms, 4010);
    }
}

TEST_F(TransferTest, nc_traffic_other_than_xoff_is_discarded) {
    // XON without XOFF, and a byte of junk for every byte received.
    test_nc_on_receive(nc_, [](TestNc* nc, uint8_t, size_t index) {
        // Index 0, 7, 14 and so on answer with XON, the others with a letter from 'A' to 'T', as
        // index % 20 is at most 19. None of these is XOFF (19), so the transfer must never pause.
        test_nc_send(nc, {uint8_t(index % 7 == 0 ? 17 : 'A' + index % 20)});
    });
    const std::string file = thirty_lines();
    run(file);
    EXPECT_EQ(sent(), file + "%");
    EXPECT_EQ(heard_cues(), "T");
}

TEST_F(TransferTest, port_that_cannot_be_opened_ends_early_with_a_warning) {
    test_nc_fail_open(nc_, "/dev/ttyS0: No such file or directory");
    run("O1\nG1\n", "KEYTIMEOUT=1\n");
    EXPECT_EQ(sent(), "");
    // The line's reason names its device as the host line gives it.
    std::string log = log_texts();
    // This line holds the host's own wording, so only the device's reason is looked for in it. It
    // is then cut out together with its line end, and the rest of the log can be compared as a
    // whole.
    const size_t reason = log.find("WARNING: Serial line: ");
    ASSERT_NE(reason, std::string::npos) << log;
    const size_t reason_end = log.find('\n', reason);
    EXPECT_TRUE(contains(log.substr(reason, reason_end - reason), "/dev/ttyS0: No such file or directory"));
    log.erase(reason, reason_end + 1 - reason);
    // The close line MSG12 appears even though the port never opened, while MSG11 for the program
    // file does not.
    EXPECT_EQ(log,
              "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "DEBUG2: MSG2 Opened program file: bracket.nc\n"
              "WARNING: Unable to open serial port. COM1\n"
              "DEBUG2: MSG12 Closed serial port. COM1\n");
    EXPECT_EQ(heard_cues(), "W");
    const std::string screen = window_text();
    EXPECT_TRUE(contains(screen, "\nUnable to open serial port. COM1\n\nPress any key to return...."));
    EXPECT_FALSE(contains(screen, "Finish"));
}

TEST_F(TransferTest, line_lost_mid_file_ends_early_with_a_warning) {
    const struct {
        const char* name;
        bool after_xoff;
    } cases[] = {{"while sending", false}, {"while waiting for XON", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("log.txt");
        test_host_clear_tones();
        // Each case needs a fresh NC on COM1, because the one before has hung up. The checks below
        // therefore read nc and not the fixture's nc_.
        TestNc* nc = test_nc_attach(1);
        bool after_xoff = c.after_xoff;
        test_nc_on_receive(nc, [after_xoff](TestNc* nc, uint8_t, size_t index) {
            if (index != 49) return;
            if (after_xoff) {
                test_nc_send(nc, {19});
                // The hang-up comes 500 ms into the hold, long before the 10 s time-out, so the
                // ending must be the lost line and not the time-out. The log is checked for both.
                test_host_at(test_host_now_ms() + 500, [nc] { test_nc_hang_up(nc); });
            } else {
                test_nc_hang_up(nc);
            }
        });
        run(thirty_lines(), "KEYTIMEOUT=1\nTRANSFERTIMEOUT=10\n");
        // Up to two characters of overshoot after the XOFF, and no closing '%'.
        const std::string got = test_nc_received_text(nc);
        EXPECT_GE(got.size(), 50u);
        // The line drops at the 50th character. After an XOFF two more may already be on their
        // way, hence 52.
        EXPECT_LE(got.size(), c.after_xoff ? 52u : 50u);
        EXPECT_EQ(got, thirty_lines().substr(0, got.size()));
        EXPECT_EQ(heard_cues(), "W");
        const std::string log = log_texts();
        EXPECT_TRUE(contains(log, "WARNING: Line lost on serial port. COM1\n")) << log;
        EXPECT_TRUE(contains(log, "DEBUG2: MSG12 Closed serial port. COM1\n"));
        EXPECT_FALSE(contains(log, "Transfer timed out"));
        EXPECT_FALSE(contains(log, "MSG11"));
        const std::string screen = window_text();
        EXPECT_TRUE(contains(screen, "Line lost on serial port. COM1\n\nPress any key to return...."));
        EXPECT_FALSE(contains(screen, "Finish"));
    }
}

TEST_F(TransferTest, missing_program_file_never_opens_the_port) {
    // configure() is called directly, since run() would write the program file that has to be
    // missing here.
    configure("KEYTIMEOUT=1\n");
    EXPECT_EQ(transfer_program(), 0);
    EXPECT_FALSE(test_nc_is_open(nc_));
    EXPECT_EQ(sent(), "");
    // The file is tried before the port: neither an opening nor a closing line for the port
    // appears, and the NC never sees its line open.
    EXPECT_EQ(log_texts(),
              "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "WARNING: Unable to open program file: bracket.nc\n");
    EXPECT_EQ(heard_cues(), "W");
    EXPECT_TRUE(contains(window_text(), "\nUnable open program file.\nPress any key to return....\n"));
}

TEST_F(TransferTest, port_already_open_takes_the_bytes_and_the_transfer_goes_on) {
    TestNc* other = test_nc_attach(2);
    // Opens COM2 before the transfer starts. The transfer's own attempt to open COM1 then fails,
    // but unlike a port that cannot be opened at all there is an open one to write to, so the
    // transfer goes on and its bytes come out at COM2.
    ASSERT_EQ(serial_open(com_base_port(2), baud_divisor(9600), line_control_byte(7, 1, 2)), 1);
    run("O1\n");
    EXPECT_EQ(test_nc_received_text(other), "O1\n%");
    EXPECT_EQ(sent(), "");
    const std::string log = log_texts();
    EXPECT_TRUE(contains(log, "WARNING: Unable to open serial port. COM1\n"));
    // The text names COM1, the NC's number in the settings, though the port that was open is COM2.
    // The run counts as finished and sounds the finish cue in spite of the warning.
    EXPECT_TRUE(contains(log, "MSG12 Closed serial port. COM1\n"));  // the open port is closed
    EXPECT_EQ(heard_cues(), "T");
}

// The first M30 marks where the first program ends. With three programs sending begins at O2, runs
// to the end of the file, then returns for "(H)" and O1 up to its M30. Without an M30 nothing is
// skipped, so the file goes out in order. The warned cases are those where too few programs begin
// at a line start for the count to be reached properly, and they must still come to an end.
TEST_F(TransferTest, first_program_last_orders) {
    const struct {
        const char* name;
        const char* file;
        const char* nc_gets;
        const char* programs;
        bool warned;
    } cases[] = {
        {"single program goes once in full", "(H)\nO1\nG1\nM30\n", "(H)\nO1\nG1\nM30\n%", "1/1", false},
        {"three programs", "(H)\nO1\nM30\nO2\nM30\nO3\nM30\n", "O2\nM30\nO3\nM30\n(H)\nO1\nM30\n%",
         "1/3 2/3 3/3", false},
        {"no M30: in file order, then the lines before P1 again", "(H)\nO1\nG1\nO2\nG2\n",
         "(H)\nO1\nG1\nO2\nG2\n(H)\n%", "1/2 2/2", false},
        {"no O at a line start: two passes and a warning", "  O1\nG1\nM30\n  O2\nG2\nM30\n",
         "  O2\nG2\nM30\n  O1\nG1\nM30\n  O2\nG2\nM30\n%", "1/2", true},
        {"no O at a line start and no M30", "  O1\n  O2\n", "  O1\n  O2\n%", "1/2", true},
        {"the only line-start O is the first byte and no final line end", "O1\nG0\n  O2\nG1",
         "O1\nG0\n  O2\nG1O1\nG0\n  O2\nG1%", "1/2", true},
        {"one line-start O: at most two passes", "O1\nG1\n  O2\nG2\n",
         "O1\nG1\n  O2\nG2\nO1\nG1\n  O2\nG2\n%", "1/2 2/2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("log.txt");
        test_nc_clear_received(nc_);
        test_host_clear_tones();
        // A transfer that never ends runs into this limit instead of the day's.
        test_host_set_time_limit_ms(test_host_now_ms() + 60000);
        run(c.file, "FIRSTLAST=1\nKEYTIMEOUT=1\n");
        EXPECT_EQ(sent(), c.nc_gets);
        EXPECT_EQ(sent_program_lines(), c.programs);
        const std::string log = log_texts(), screen = window_text();
        // Comparing the two booleans checks both ways: the warning has to be there when expected
        // and absent otherwise. A warned transfer still sends its closing '%' and closes the file,
        // but the warning cue and text take the place of the finish.
        EXPECT_EQ(contains(log, "WARNING: No program start found in program file: bracket.nc\n"), c.warned);
        EXPECT_TRUE(contains(log, "MSG11 Closed program file"));
        EXPECT_EQ(heard_cues(), c.warned ? "W" : "T");
        EXPECT_EQ(contains(screen, "Finish transfering"), !c.warned);
        EXPECT_EQ(contains(screen, "No program start found in program file: bracket.nc\n\nPress any key to return...."),
                  c.warned);
    }
}

}  // namespace
