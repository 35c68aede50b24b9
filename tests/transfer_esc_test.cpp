// TRANSFERESC: Esc during a foreground transfer asks whether to stop. Enter
// stops with nothing more sent (no closing '%'), a WARNING, the warning cue
// and an audit record "stopped"; another key goes on; without the key Esc
// does nothing, as before.
#include <string>

#include "cue_trace.h"
#include "transfer_support.h"

namespace {

constexpr int ESC = 27, ENTER = 13;

class TransferEsc : public BracketTransferTest {};

TEST_F(TransferEsc, esc_then_enter_stops_another_key_goes_on_and_without_the_key_nothing_changes) {
    const std::string program = long_program(), whole = sent_for(program);
    const struct {
        const char* ini;
        int answer;
        bool stopped;
    } cases[] = {
        {"TRANSFERESC=1\n", ENTER, true},
        {"TRANSFERESC=1\n", 'x', false},
        {"TRANSFERESC=0\n", ENTER, false},
        {"", ESC, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + " then " + std::to_string(c.answer));
        std::filesystem::remove("audit.txt");
        test_nc_clear_received(nc_);
        // Esc a second into the 8 s program, the answer a second later.
        test_host_at(test_host_now_ms() + 1000, [] { test_host_push_key_now(ESC); });
        test_host_at(test_host_now_ms() + 2000, [&] { test_host_push_key_now(c.answer); });
        run(program, std::string("AUDIT=1\nERRLEVEL=1\n") + c.ini);
        const std::string audit = read_file("audit.txt");
        if (c.stopped) {
            EXPECT_LT(sent().size(), whole.size() / 2);
            EXPECT_EQ(sent(), whole.substr(0, sent().size()));  // a prefix, nothing after it
            EXPECT_NE(sent().back(), '%');
            EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"Transfer of \"BRACKET\" to \"Lathe\" stopped by the operator"});
            EXPECT_EQ(heard_cues(), "W");
            EXPECT_NE(audit.find("\tstopped\r\n"), std::string::npos) << audit;
            EXPECT_NE(test_host_screen().find("Stop sending to \"Lathe\"? Enter stops, any other key goes on...."),
                      std::string::npos);
        } else {
            EXPECT_EQ(sent(), whole);
            EXPECT_TRUE(logged("WARNING").empty());
            EXPECT_NE(audit.find("\tfinished\r\n"), std::string::npos) << audit;
        }
        std::filesystem::remove("log.txt");
        test_host_clear_tones();
    }
}

TEST_F(TransferEsc, esc_stops_while_the_nc_holds_in_xoff) {
    const std::string program = long_program();
    test_nc_send(nc_, {0x13}, 500);  // XOFF, never an XON
    test_host_at(1500, [] { test_host_push_key_now(ESC); });
    test_host_at(2500, [] { test_host_push_key_now(ENTER); });
    run(program, "TRANSFERESC=1\nTRANSFERTIMEOUT=30\nERRLEVEL=1\n");
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"Transfer of \"BRACKET\" to \"Lathe\" stopped by the operator"});
    EXPECT_NE(sent().back(), '%');
}

TEST_F(TransferEsc, time_at_the_question_does_not_count_toward_the_xoff_time_out) {
    // XOFF at 0.5 s, XON at 12 s; the question stands from 1.5 s to 9.5 s,
    // longer than TRANSFERTIMEOUT's 5 s, and is answered "go on".
    test_nc_send(nc_, {0x13}, 500);
    test_nc_send(nc_, {0x11}, 12000);
    test_host_at(1500, [] { test_host_push_key_now(ESC); });
    test_host_at(9500, [] { test_host_push_key_now('x'); });
    run(long_program(), "TRANSFERESC=1\nTRANSFERTIMEOUT=5\nERRLEVEL=1\n");
    EXPECT_TRUE(logged("WARNING").empty());
    EXPECT_EQ(sent(), sent_for(long_program()));
}

}  // namespace
