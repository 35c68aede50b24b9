// Requests from the machines on the test host: the real main cycle, NCs
// that punch a request program and take the answer on the same line, an
// operator at the station working the menus meanwhile.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "audit/program_compare.h"
#include "config/settings.h"
#include "console/keys.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "lines/requests.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "test_support.h"

namespace {

// A request program as a control punches it.
std::string request(const std::string& comment, const std::string& o = "O9999") {
    // The O number stands on its own line and the comment on the next, so a case can put words on
    // the O line through o, as "O9999 (SEND BRACE)" does.
    return "%\n" + o + "\n" + comment + "\nM30\n%";
}

// A program of n blocks as stored, CR LF line ends.
std::string program(const std::string& o, const std::string& part, int blocks) {
    std::string p = "%\r\n" + o + " (" + part + ")\r\n";
    for (int i = 0; i < blocks; ++i) p += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i * 2) + ".5\r\n";
    return p + "M30\r\n%\r\n";
}

// What the NC gets for an answer of comment lines.
std::string comments(const std::vector<std::string>& lines) {
    // An answer has the frame of any transfer to an NC: the stored program's opening '%' is not
    // sent, which leaves a bare line end in front, and the closing '%' comes after a blank line.
    // The O number is O9999 for compare results too.
    std::string out = "\nO9999\n";
    for (const std::string& l : lines) out += "(" + l + ")\n";
    return out + "M30\n\n%";
}

// Global because the hook is a plain function without access to the fixture. SetUp empties it, so
// that counts start at zero in each pass of a test that runs several stations.
std::vector<RequestEvent> events;
void note_event(const RequestEvent* e) {
    RequestEvent copy = *e;
    // The copy outlives the call, so its name is blanked. The tests read the event kind, the
    // answer, the serial and the nc from it and take names from the log.
    copy.name = "";
    events.push_back(copy);
}

// A station of four NCs and five parts. COM1, COM3 and COM4 take requests; COM2 has RECEIVE alone,
// to show that the same text is an ordinary program there. A test may change files, script keys
// and schedule punches first, then calls run_for once per SetUp and looks at what the NCs got, the
// events and the log.
class RequestTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        events.clear();
        config_ =
            "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1REQUEST=1\r\n"
            "NC2NAME=MILL-B\r\nNC2COMM=2\r\nNC2RECEIVE=1\r\n"
            "NC3NAME=LATHE-C\r\nNC3COMM=3\r\nNC3REQUEST=1\r\n"
            "NC4NAME=ROUTER-D\r\nNC4COMM=4\r\nNC4BAUD=19200\r\nNC4DATA=8\r\nNC4PARITY=0\r\nNC4REQUEST=1\r\n"
            "SOUND=0\r\nERRLEVEL=0\r\n";
        std::string parts;
        // Masks: 1 NC1 only, 5 NC1 and NC3, F all.
        struct Part {
            const char* name;
            const char* file;
            const char* o;
            // One hex digit, one bit per NC: '5' is binary 0101, NC1 and NC3. MILL-A therefore
            // sees all five parts, LATHE-C four of them (no FLANGE), and ROUTER-D the three marked
            // F. The names overlap on purpose: "BRA" begins three, "FL" one, and BRACKET is both a
            // whole name and the start of BRACKET-LONG.
            char mask;
        } list[] = {
            {"BRACE", "brace.nc", "O1001", 'F'},       {"BRACKET", "bracket.nc", "O1002", 'F'},
            {"BRACKET-LONG", "bracket2.nc", "O1003", 'F'}, {"COVER_PLATE", "cover.nc", "O1004", '5'},
            {"FLANGE", "flange.nc", "O1005", '1'},
        };
        for (const Part& p : list) {
            // Kept as stored, so that a test can compare what an NC got with sent_for of the same
            // text.
            programs_[p.name] = program(p.o, p.name, 4);
            write_file(std::string("progs/") + p.file, programs_[p.name]);
            // An entry takes two lines, as ":5:COVER_PLATE" followed by "progs/cover.nc".
            parts += std::string(":") + p.mask + ":" + p.name + "\r\nprogs/" + p.file + "\r\n";
        }
        write_file("paths.ini", ":F:progs\\*.nc\r\n");
        write_file("parts.ini", parts);
        for (int com = 1; com <= 4; ++com) nc_[com] = test_nc_attach(com);
        set_request_hook(note_event);
    }
    // The ms of waiting come after the waits and keys the test has scripted: a script that waits
    // 20 s and a run_for of 1 s make a run of about 21 s.
    int run_for(int64_t ms, const std::string& more = "") {
        int code = run_station_until_quit(config_ + more, ms);
        // A key still in the script means the later steps of the test did not happen, and its
        // other checks would then mislead. It is an EXPECT, so the exit code still reaches the
        // caller.
        EXPECT_EQ(test_host_script_left(), 0u) << "the station stopped reading keys too early";
        return code;
    }
    void punch_at(int com, int64_t at_ms, const std::string& text) {
        TestNc* nc = nc_[com];
        // The action runs long after this function has returned, so the NC pointer and the text
        // are captured by value.
        test_host_at(at_ms, [nc, text] { test_nc_punch(nc, bytes_of(text)); });
    }
    std::string received(int com) { return test_nc_received_text(nc_[com]); }
    bool logged_line(const char* level, const std::string& text) {
        std::vector<std::string> lines = logged(level);
        // The whole line must be equal; a line that merely begins with the text does not count.
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    int count_events(int16_t kind) {
        int n = 0;
        for (const RequestEvent& e : events) n += e.event == kind;
        return n;
    }
    std::string config_;
    std::map<std::string, std::string> programs_;
    // Indexed by COM number, 1 to 4, so element 0 stays null. Events and compare_next count NCs
    // from 0 instead: MILL-A is nc_[1] but nc 0.
    TestNc* nc_[5] = {};
};

// The file asked for is cut, or rewritten, while the answer goes out: the
// NC gets no closing '%', the answer is not finished and is audited stopped.
TEST_F(RequestTest, an_answer_whose_file_changes_mid_transfer_gets_no_closing_percent) {
    // 2568 bytes. The first 900 of them end inside the block of X55, so the cut file lacks its
    // end. The rewritten one, with 160 blocks, is longer and agrees with this one up to the block
    // of X149, so there the NC misses nothing that a shorter file would explain.
    const std::string full = program("O1003", "BRACKET-LONG", 150);
    struct Case {
        const char* name;
        std::string now;
    } cases[] = {{"cut", full.substr(0, 900)}, {"rewritten", program("O1003", "BRACKET-LONG", 160)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp once: this TearDown pairs with it, and the
        // framework's own TearDown with the SetUp of the last pass. Changes to the folder must
        // come after SetUp, which writes the parts and programs anew.
        TearDown();
        SetUp();
        write_file("progs/bracket2.nc", full);
        std::string now = c.now;
        test_nc_on_receive(nc_[1], [now](TestNc*, uint8_t, size_t index) {
            // Called for each byte the NC receives. Byte 500 lies well inside the 2568, so the
            // transfer is under way when the file changes.
            if (index == 500) write_file("progs/bracket2.nc", now);
        });
        punch_at(1, 500, request("(PRG=BRACKET-LONG)"));
        EXPECT_EQ(run_for(15000, "AUDIT=1\r\n"), 0);
        const std::string got = received(1);
        // More than 500 bytes prove that the answer had begun before the change, and was not
        // refused at its start.
        EXPECT_GT(got.size(), 500u);
        EXPECT_NE(got.back(), '%');
        EXPECT_TRUE(logged_line("WARNING", "Program file changed during transfer: progs/bracket2.nc (\"MILL-A\" on COM1)"));
        EXPECT_FALSE(logged_line("STATUS", "Finish transfering \"BRACKET-LONG\" to \"MILL-A\" on COM1"));
        // The answer's record, beside the request's own.
        std::string audit = read_file("audit.txt");
        // The tabs on both sides make this match a whole field, the part's name in the answer's
        // record.
        size_t at = audit.find("\tBRACKET-LONG\t");
        ASSERT_NE(at, std::string::npos) << audit;
        std::string record = audit.substr(at, audit.find('\n', at) - at + 1);
        // The outcome is the last field, so what follows the last tab is compared, line end
        // included.
        EXPECT_EQ(record.substr(record.rfind('\t') + 1), "stopped\r\n") << record;
    }
}

TEST_F(RequestTest, each_request_form_is_answered_with_the_part_or_the_listing) {
    // The count comes first, then the names in order. COVER_PLATE is shown as COVER-PLATE, and a
    // request may use that spelling.
    const std::string listing = comments({"5 PARTS FOR MILL-A", "BRACE", "BRACKET", "BRACKET-LONG", "COVER-PLATE", "FLANGE"});
    struct Case {
        const char* name;
        std::string comment;
        std::string answer;
        // The request's O line; the rows that leave it out get the plain O9999. "O09999" must be
        // read as the same number.
        std::string o = "O9999";
    } cases[] = {
        {"prg", "(PRG=BRACKET)", sent_for(programs_["BRACKET"])},
        {"send", "(SEND BRACKET)", sent_for(programs_["BRACKET"])},
        {"lower_case_and_blanks", "( prg=bracket )", sent_for(programs_["BRACKET"])},
        {"after_other_words", "G4 X1 (OPERATOR 7) (SEND FLANGE)", sent_for(programs_["FLANGE"])},
        {"on_the_o_line", "(OPERATOR 7)", sent_for(programs_["BRACE"]), "O9999 (SEND BRACE)"},
        {"leading_zero", "(SEND BRACE)", sent_for(programs_["BRACE"]), "O09999"},
        {"dirlist", "(PRG=DIRLIST)", listing},
        {"dir", "(DIR)", listing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        punch_at(1, 500, request(c.comment, c.o));
        EXPECT_EQ(run_for(12000), 0);
        EXPECT_EQ(received(1), c.answer);
        EXPECT_FALSE(file_exists("received/nc1/o9999.nc")) << "a request is never stored";
        EXPECT_EQ(count_events(REQUEST_TAKEN), 1);
        EXPECT_EQ(count_events(REQUEST_ANSWERED), 1);
        EXPECT_TRUE(logged("WARNING").empty());
    }
    // The dir case ran last, so its lines are sought here. A listing goes out as a transfer of its
    // own, under the name "O9999 LISTING".
    EXPECT_TRUE(logged_line("STATUS", "Request from \"MILL-A\" on COM1: a listing"));
    EXPECT_TRUE(logged_line("STATUS", "Request from \"MILL-A\" answered: a listing of 5 parts"));
    EXPECT_TRUE(logged_line("STATUS", "Transfering \"O9999 LISTING\" to \"MILL-A\" on COM1"));
    EXPECT_TRUE(logged_line("STATUS", "Finish transfering \"O9999 LISTING\" to \"MILL-A\" on COM1"));
}

// The com of a case matters as much as the name, since it decides which masks apply. FLANGE, with
// mask 1, exists for MILL-A but is answered to LATHE-C as not found, just like a name no part has.
// A whole name wins over a longer one it begins: BRACKET is not ambiguous beside BRACKET-LONG.
TEST_F(RequestTest, names_match_as_on_the_part_screen_and_every_failure_is_answered) {
    struct Case {
        const char* name;
        int com;
        std::string asked;
        std::string answer;
        int16_t kind;
        std::string log;
    } cases[] = {
        {"exact_beside_a_longer_name", 1, "BRACKET", sent_for(programs_["BRACKET"]), ANSWER_PART,
         "Request from \"MILL-A\" answered: part \"BRACKET\""},
        {"unique_prefix", 1, "FL", sent_for(programs_["FLANGE"]), ANSWER_PART,
         "Request from \"MILL-A\": \"FL\" taken as the unique prefix of \"FLANGE\""},
        {"name_as_the_listing_shows_it", 3, "COVER-PLATE", sent_for(programs_["COVER_PLATE"]), ANSWER_PART,
         "Request from \"LATHE-C\" answered: part \"COVER_PLATE\""},
        {"another_ncs_part", 3, "FLANGE", comments({"NOT FOUND FLANGE"}), ANSWER_NOT_FOUND,
         "Request from \"LATHE-C\" answered: no part \"FLANGE\""},
        {"unknown", 4, "WIDGET", comments({"NOT FOUND WIDGET"}), ANSWER_NOT_FOUND,
         "Request from \"ROUTER-D\" answered: no part \"WIDGET\""},
        {"ambiguous", 4, "BRA", comments({"3 PARTS MATCH BRA", "BRACE", "BRACKET", "BRACKET-LONG"}), ANSWER_AMBIGUOUS,
         "Request from \"ROUTER-D\" answered: \"BRA\" matches 3 parts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        punch_at(c.com, 500, request("(PRG=" + c.asked + ")"));
        EXPECT_EQ(run_for(12000), 0);
        EXPECT_EQ(received(c.com), c.answer);
        // An ASSERT, because events.back() below needs at least one event. With a single request
        // the last event is its answer.
        ASSERT_EQ(count_events(REQUEST_ANSWERED), 1);
        EXPECT_EQ(events.back().answer, c.kind);
        EXPECT_TRUE(logged_line("STATUS", c.log));
    }
}

TEST_F(RequestTest, a_missing_file_and_a_program_the_check_refuses_are_answered_so) {
    // The catalogue still lists FLANGE, so the name is found and the failure shows when the file
    // is needed.
    std::remove("progs/flange.nc");
    punch_at(1, 500, request("(PRG=FLANGE)"));
    EXPECT_EQ(run_for(12000), 0);
    EXPECT_EQ(received(1), comments({"FILE MISSING FLANGE"}));
    EXPECT_TRUE(logged_line("WARNING", "Request from \"MILL-A\" answered: file missing for \"FLANGE\": progs/flange.nc"));

    TearDown();
    SetUp();
    write_file("progs/bracket.nc", "%\r\nO1002 (BRACKET)\r\nG1 x5\r\nM30\r\n%\r\n");
    punch_at(1, 500, request("(PRG=BRACKET)"));
    EXPECT_EQ(run_for(12000, "NC1CHECK=1\r\nAUDIT=1\r\n"), 0);
    EXPECT_EQ(received(1), comments({"REFUSED BY CHECK BRACKET", "LINE 3"}));
    const std::string audit = read_file("audit.txt");
    EXPECT_NE(audit.find("\tBRACKET\tprogs/bracket.nc\t"), std::string::npos);
    EXPECT_NE(audit.find("\trefused\r\n"), std::string::npos);
    EXPECT_NE(audit.find("receive\t"), std::string::npos) << "the request is audited as a reception";
}

// The part asked for holds a UTF-8 comment and MILL-A's line has 7 data
// bits: warned of, and under rule 16 refused to the NC.
TEST_F(RequestTest, a_part_the_line_cannot_carry_is_warned_of_and_refused_under_rule_16) {
    const std::string warning = "Bytes the line cannot carry: 2 on 1 line(s) of progs/bracket.nc, the first on line 2 "
                                "(\"MILL-A\" at 7 data bits)";
    for (bool rule_16 : {false, true}) {
        SCOPED_TRACE(rule_16 ? "rule 16" : "no rule");
        TearDown();
        SetUp();
        // The literal is split after \x84 because a C right behind it would be read as one more
        // hex digit of the escape.
        write_file("progs/bracket.nc", "%\r\nO1002 (BR\xC3\x84" "CKET)\r\nG0 X1.0\r\nM30\r\n%\r\n");
        punch_at(1, 500, request("(PRG=BRACKET)"));
        EXPECT_EQ(run_for(12000, rule_16 ? "NC1CHECK=16\r\n" : ""), 0);
        EXPECT_TRUE(logged_line("WARNING", warning));
        if (rule_16) {
            EXPECT_EQ(received(1), comments({"REFUSED BY CHECK BRACKET", "LINE 2"}));
        } else {
            // Without their top bit, C3 becomes 43, a 'C', and 84 becomes 04.
            EXPECT_EQ(received(1), "\nO1002 (BRC\x04" "CKET)\nG0 X1.0\nM30\n\n%");  // what 7 bits make of it
        }
    }
}

TEST_F(RequestTest, answers_are_sanitised_and_cut_to_the_comment_width_and_the_line_count) {
    std::string parts;
    // Each name tests one rule. The '%' in PLATE%7 becomes '-'. The long name keeps 18 characters,
    // which with the two parentheses fill the width of 20. Z2 and a-lower(1) sort last and fall
    // beyond the three lines, hence "2 MORE".
    const char* names[] = {"a-lower(1)", "PLATE%7", "WIDE-NAME-THAT-GOES-ON-AND-ON-PAST-THE-WIDTH", "Z1", "Z2"};
    for (const char* n : names) parts += std::string(":1:") + n + "\r\nprogs/brace.nc\r\n";
    write_file("parts.ini", parts);
    punch_at(1, 500, request("(DIR)"));
    EXPECT_EQ(run_for(12000, "REQUESTWIDTH=20\r\nREQUESTLINES=3\r\n"), 0);
    EXPECT_EQ(received(1),
              comments({"5 PARTS FOR MILL-A", "PLATE-7", "WIDE-NAME-THAT-GOE", "Z1", "2 MORE NOT LISTED"}))
        << "sorted by the raw names: 'P' < 'W' < 'Z' < 'a'";
}

TEST_F(RequestTest, the_answer_leaves_after_the_delay_counted_from_the_request_end) {
    // 5 s is what the station uses when REQUESTDELAY is not given, so that pass adds no key.
    for (int delay : {5, 2}) {
        SCOPED_TRACE(delay);
        TearDown();
        SetUp();
        punch_at(1, 500, request("(PRG=BRACKET)"));
        EXPECT_EQ(run_for(12000, delay == 5 ? "" : "REQUESTDELAY=2\r\n"), 0);
        ASSERT_FALSE(received(1).empty());
        const int64_t end_us = test_nc_last_sent_us(nc_[1]);
        // From the last byte the NC sent to the first it received. With REQUESTDELAY=2 the gap
        // must be at least 2 s and less than 3 s.
        const int64_t first_us = test_nc_receive_times_us(nc_[1]).front();
        EXPECT_GE(first_us - end_us, int64_t(delay) * 1000000);
        EXPECT_LT(first_us - end_us, int64_t(delay) * 1000000 + 1000000);
    }
}

TEST_F(RequestTest, an_nc_without_request_stores_o9999_like_any_other_program) {
    punch_at(2, 500, request("(PRG=BRACKET)"));
    EXPECT_EQ(run_for(12000), 0);
    // The request text is stored as it came, apart from the CR LF line ends and the one after the
    // closing '%'.
    EXPECT_EQ(read_file("received/nc2/o9999.nc"), "%\r\nO9999\r\n(PRG=BRACKET)\r\nM30\r\n%\r\n");
    EXPECT_EQ(received(2), "");
    EXPECT_TRUE(events.empty());
    // With NCnREQUEST, a program of another number is stored as before.
    TearDown();
    SetUp();
    // The O number makes a request, not the comment: the same "(PRG=BRACKET)" under O1234 is
    // stored and gets no answer. NC1 has no RECEIVE key, so REQUEST alone is enough for storing.
    punch_at(1, 500, request("(PRG=BRACKET)", "O1234"));
    EXPECT_EQ(run_for(12000), 0);
    EXPECT_TRUE(file_exists("received/nc1/o1234.nc"));
    EXPECT_EQ(received(1), "");
}

TEST_F(RequestTest, a_request_waits_behind_the_transfer_on_its_line_and_a_newer_one_replaces_it) {
    programs_["LONG"] = program("O1006", "LONG", 800);  // about 14 s at 9600
    write_file("progs/long.nc", programs_["LONG"]);
    write_file("parts.ini", read_file("parts.ini") + ":1:LONG\r\nprogs/long.nc\r\n");
    // The operator sends LONG to MILL-A in the background; the machine asks
    // twice meanwhile.
    test_host_type_key(KEY_ENTER);
    test_host_type_text("LONG");
    test_host_type_key(KEY_DOWN);
    test_host_type_key(KEY_ENTER);
    punch_at(1, 1500, request("(PRG=BRACE)"));
    punch_at(1, 2500, request("(PRG=FLANGE)"));
    // The Lines screen shows it waiting under the transfer's progress.
    std::string lines;
    test_host_wait_ms(3500);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F6);
    // The screen is read about 8.5 s in: past the 5 s delay of the second request, punched at 2.5
    // s, so the busy line is what holds it, and before LONG ends at about 14 s.
    test_host_wait_ms(5000);
    test_host_script([&] { lines = test_host_screen(); });
    test_host_type_key(KEY_ESC);
    EXPECT_EQ(run_for(25000, "NC1BACKGROUND=1\r\n"), 0);
    EXPECT_NE(lines.find("request waiting: FLANGE: line busy"), std::string::npos) << lines;
    // LONG arrives whole and FLANGE follows it. Nothing of BRACE appears, because its request was
    // replaced while it waited.
    EXPECT_EQ(received(1), sent_for(programs_["LONG"]) + sent_for(programs_["FLANGE"]));
    EXPECT_TRUE(logged_line("STATUS", "Request from \"MILL-A\" for part \"BRACE\" replaced by a newer one"));
    EXPECT_TRUE(logged_line("STATUS", "Request from \"MILL-A\" waits: COM1 is sending"));
    EXPECT_EQ(count_events(REQUEST_REPLACED), 1);
    EXPECT_EQ(count_events(REQUEST_ANSWERED), 1);
}

TEST_F(RequestTest, a_request_waits_while_the_operator_chooses_a_part_for_the_same_nc) {
    int64_t esc_us = 0;
    test_host_type_key(KEY_ENTER);  // MILL-A's part screen
    test_host_type_text("BR");
    test_host_wait_ms(9000);
    // Scripted steps run in order with the keys, so this notes the time just before the Esc that
    // closes the part screen.
    test_host_script([&] { esc_us = test_host_now_us(); });
    test_host_type_key(KEY_ESC);
    punch_at(1, 1000, request("(PRG=FLANGE)"));
    // Punched at 1 s with a delay of 5 s, both requests are due at about 6 s, while the screen is
    // open until about 9 s. LATHE-C's answer must start before the Esc, MILL-A's after it.
    punch_at(3, 1000, request("(PRG=BRACE)"));  // another NC: not held back
    EXPECT_EQ(run_for(10000), 0);
    EXPECT_EQ(received(1), sent_for(programs_["FLANGE"]));
    EXPECT_EQ(received(3), sent_for(programs_["BRACE"]));
    EXPECT_GT(test_nc_receive_times_us(nc_[1]).front(), esc_us);
    EXPECT_LT(test_nc_receive_times_us(nc_[3]).front(), esc_us);
    EXPECT_TRUE(logged_line("STATUS", "Request from \"MILL-A\" waits: the operator chooses a part for \"MILL-A\""));

    // With REQUESTWAIT the machine is told the station is busy instead.
    TearDown();
    SetUp();
    test_host_type_key(KEY_ENTER);
    // The screen stays open far longer than the 3 s of REQUESTWAIT, so the busy answer comes while
    // the operator is still choosing.
    test_host_wait_ms(20000);
    test_host_type_key(KEY_ESC);
    punch_at(1, 1000, request("(PRG=FLANGE)"));
    EXPECT_EQ(run_for(1000, "REQUESTWAIT=3\r\n"), 0);
    EXPECT_EQ(received(1), comments({"LINE BUSY TRY AGAIN"}));
    ASSERT_EQ(count_events(REQUEST_ANSWERED), 1);
    EXPECT_EQ(events.back().answer, ANSWER_BUSY);
}

TEST_F(RequestTest, a_compare_result_goes_back_to_an_nc_that_sends_requests) {
    write_file("progs/bracket.nc", "%\r\nO1002 (BRACKET)\r\nG0 X10.0\r\nM30\r\n%\r\n");
    // Called again before each of the three punches, which lie about 8 s apart so that each result
    // has gone out before the next reception begins.
    test_host_at(300, [] { compare_next(0); });
    punch_at(1, 500, "%\nO1002 (BRACKET)\nG0 X10.0\nM30\n%");
    test_host_at(8000, [] { compare_next(0); });
    punch_at(1, 8200, "%\nO1002 (BRACKET)\nG0 X12.5\nM30\n%");
    test_host_at(16000, [] { compare_next(0); });
    punch_at(1, 16200, "%\nO4321\nM30\n%");
    EXPECT_EQ(run_for(26000), 0);
    EXPECT_EQ(received(1), comments({"COMPARE O1002 IDENTICAL"}) +
                               comments({"COMPARE O1002 DIFFERENT", "RECEIVED LINE 3", "G0 X12.5", "LIBRARY LINE 3",
                                         "G0 X10.0"}) +
                               comments({"COMPARE O4321 NOT IN LIBRARY"}));
}

TEST_F(RequestTest, a_compare_against_several_library_programs_names_them_to_the_nc) {
    // O01002 is the same number as O1002, so two library programs answer to it. Neither has the
    // punched X12.5.
    write_file("progs/bracket9.nc", "%\r\nO01002 (BRACKET-OLD)\r\nG0 X9.0\r\nM30\r\n%\r\n");
    write_file("parts.ini", read_file("parts.ini") + ":F:BRACKET-OLD\r\nprogs/bracket9.nc\r\n");
    test_host_at(300, [] { compare_next(0); });
    punch_at(1, 500, "%\nO1002 (BRACKET)\nG0 X12.5\nM30\n%");
    EXPECT_EQ(run_for(10000), 0);
    EXPECT_EQ(received(1), comments({"COMPARE O1002 AMBIGUOUS", "2 IN LIBRARY NONE IDENTICAL", "BRACKET",
                                     "BRACKET-OLD"}));
}

// A thousand requests on four lines at once, during transfers, receptions
// and the operator's choices: each one is answered once or replaced by a
// newer one, and each NC gets exactly the answers the station logged for it.
TEST_F(RequestTest, a_thousand_random_requests_on_four_lines_are_each_answered_once) {
    // The same run each time; VELDAR_TEST_SEED chooses another.
    const char* given = std::getenv("VELDAR_TEST_SEED");
    const unsigned seed = given ? unsigned(std::strtoul(given, nullptr, 10)) : 20261223u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Printed so that a failed run can be repeated by giving this number in VELDAR_TEST_SEED. The
    // order of the draws below is part of the run: an added or moved one changes all that follows.
    std::printf("random requests: seed %u\n", seed);
    std::mt19937 random(seed);
    const char* asked[] = {"BRACKET", "BRACE", "FL", "WIDGET", "BRA", "COVER-PLATE", "DIR", "DIRLIST"};
    struct Punch {
        int64_t at_ms;
        std::string text;
    };
    std::vector<Punch> punches[5];
    int64_t last_ms = 0;
    for (int com = 1; com <= 4; ++com) {
        int64_t t = 500;
        for (int i = 0; i < 250; ++i) {
            // Gaps of 100 to 3099 ms lie on both sides of the 1 s REQUESTDELAY set below, so some
            // requests are answered and others are replaced while they wait.
            t += 100 + int64_t(random() % 3000);
            std::string a = asked[random() % 8];
            std::string text = a == "DIR" ? request("(DIR)") : request("(PRG=" + a + ")");
            // About one in ten is an ordinary program, O2000 to O2249. These numbers keep clear of
            // O9999, by which the requests are counted later.
            if (random() % 10 == 0) text = "%\nO" + std::to_string(2000 + i) + "\nG0 X1\nM30\n%";  // a program
            punches[com].push_back({t, text});
            t += 60;  // its own bytes at 9600
        }
        last_ms = std::max(last_ms, t);
    }
    for (int com = 1; com <= 4; ++com) {
        // One after the other on each line: a control punches one at a time.
        auto shared = std::make_shared<std::vector<Punch>>(punches[com]);
        TestNc* nc = nc_[com];
        for (size_t i = 0; i < shared->size(); ++i) {
            // The actions of a line share one vector through the pointer, which keeps the texts
            // alive until the last of them has run.
            test_host_at((*shared)[i].at_ms, [nc, shared, i] {
                test_nc_punch(nc, bytes_of((*shared)[i].text));
            });
        }
    }
    // The operator chooses parts meanwhile and sends BRACKET-LONG (O1003,
    // which no request names) in the background now and then.
    for (int64_t planned = 0; planned < last_ms;) {
        // One round of the operator: 5 to 10 s at the menu, up to 4 s on the part screen. The
        // rounds go on until their planned time covers the last punch.
        int64_t away = 5000 + int64_t(random() % 5000), typing = int64_t(random() % 4000);
        test_host_wait_ms(away);
        // Zero to three steps down choose one of the four NCs; the four KEY_UP at the end of the
        // round lead back to the first.
        for (int d = int(random() % 4); d > 0; --d) test_host_type_key(KEY_DOWN);
        test_host_type_key(KEY_ENTER);
        // With the dash the text fits BRACKET-LONG alone, so a transfer by the operator is O1003
        // in each case.
        test_host_type_text("BRACKET-");
        test_host_wait_ms(typing);
        if (random() % 2) {
            test_host_type_key(KEY_DOWN);
            test_host_type_key(KEY_ENTER);
        } else {
            test_host_type_key(KEY_ESC);
        }
        // Answers "busy" when the NC was; the NC menu takes no Esc.
        test_host_wait_ms(2000);
        test_host_type_key(KEY_ESC);
        test_host_wait_ms(3000);
        for (int u = 0; u < 4; ++u) test_host_type_key(KEY_UP);
        planned += away + typing + 5000 + 20 * 21;
    }
    // NC2REQUEST=1 brings in the fourth line, which the common configuration leaves without
    // requests.
    std::string more = "NC1BACKGROUND=1\r\nNC2BACKGROUND=1\r\nNC3BACKGROUND=1\r\nNC4BACKGROUND=1\r\n"
                       "NC2REQUEST=1\r\nREQUESTDELAY=1\r\nERRLEVEL=4\r\n";
    EXPECT_EQ(run_for(30000, more), 0);

    int requests = 0, taken = 0;
    for (int com = 1; com <= 4; ++com)
        for (const Punch& p : punches[com]) requests += p.text.find("O9999") != std::string::npos;
    // A serial must be taken once, before anything else happens to it, and must leave state 0
    // once. A second end is caught by the check for 0, a missing one by the loop after the events.
    std::map<int32_t, int> fate;  // serial: 0 waiting, 1 replaced, 2 answered
    int answered[4] = {};
    for (const RequestEvent& e : events) {
        if (e.event == REQUEST_TAKEN) {
            ++taken;
            EXPECT_EQ(fate.count(e.serial), 0u);
            fate[e.serial] = 0;
            continue;
        }
        ASSERT_EQ(fate.count(e.serial), 1u) << "an answer to a request never taken";
        EXPECT_EQ(fate[e.serial], 0) << "request " << e.serial << " ended twice";
        fate[e.serial] = e.event == REQUEST_REPLACED ? 1 : 2;
        if (e.event == REQUEST_ANSWERED) {
            EXPECT_NE(e.answer, ANSWER_NONE);
            ++answered[e.nc];
        }
    }
    // Compared with the texts punched, so a request that left no event at all is noticed too.
    EXPECT_EQ(taken, requests) << "a request was lost";
    for (const auto& [serial, end] : fate) EXPECT_NE(end, 0) << "request " << serial << " never answered";
    // Each NC got one whole program per answer and per transfer of the operator.
    for (int com = 1; com <= 4; ++com) {
        SCOPED_TRACE(com);
        const std::string got = received(com);
        // A transfer carries a single '%', its closing one, so counting them counts whole
        // programs.
        int programs = int(std::count(got.begin(), got.end(), '%'));
        int operators = 0;
        // The space keeps this to the O line of BRACKET-LONG. Listings and ambiguous answers show
        // part names and no O numbers, so they add nothing here.
        for (size_t at = got.find("O1003 "); at != std::string::npos; at = got.find("O1003 ", at + 1)) ++operators;
        EXPECT_EQ(programs, answered[com - 1] + operators);

    }
    EXPECT_GT(count_events(REQUEST_REPLACED), 0) << "the run never had a request wait behind another";
    std::vector<std::string> warnings = logged("WARNING");
    // The message is evaluated when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(warnings.empty()) << warnings.size() << " warnings, the first: " << warnings.front();
}

}  // namespace
