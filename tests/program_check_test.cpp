// The check before sending: a corpus of faults, one for each way a
// controller stops on a program (a character outside ISO 840, a block of odd
// length under the TV check, a program without its frame, too many decimal
// places), each caught on its line and nothing else flagged; clean programs
// and the example workshop's pass; and at the station, Enter sends the
// program all the same while Esc, or no key, stops it before the port opens.
#include <cstring>
#include <string>
#include <vector>

#include "cue_trace.h"
#include "pc/host/test_line.h"
#include "serial/uart_driver.h"
#include "rules/program_check.h"
#include "transfer/transfer.h"
#include "transfer_support.h"

namespace {

class ProgramCheckTest : public StationDirTest {
protected:
    CheckResult check(const std::string& program, int16_t rules, int16_t decimals = 4, int16_t line_end = 1,
                      int16_t data_bits = 8) {
        write_file("p.nc", program);
        PcFile* f = pc_fopen("p.nc", "r");
        EXPECT_NE(f, nullptr);
        CheckResult r;
        check_program(f, rules, decimals, line_end, data_bits, &r);
        pc_fclose(f);
        return r;
    }
};

std::string describe(const CheckFinding& f, int16_t decimals = 4) {
    char text[256];
    describe_finding(f, decimals, text, sizeof text);
    return text;
}

// Clean under every rule with a bare LF: each line but the leader sends an odd
// number of characters, so that with its LF the block is even.
const char* const CLEAN[] = {"%", "O1000 (PLATE)", "G21 G90", "G00 X10.5 Y2.25", "M30", "%"};

// CLEAN with line `line` (1-based) replaced, or dropped when with is null.
std::string clean_with(int line, const char* with, const char* end = "\n") {
    std::string out;
    for (int i = 0; i < 6; ++i) {
        if (i + 1 == line) {
            if (with) out += std::string(with) + end;
        } else {
            out += std::string(CLEAN[i]) + end;
        }
    }
    return out;
}

TEST_F(ProgramCheckTest, fault_corpus_is_caught_on_its_line_and_nothing_else_is_flagged) {
    struct Fault {
        const char* alarm;
        std::string program;
        int16_t line_end;  // characters the NC receives for a line end
        int16_t decimals;
        int16_t rule;
        int32_t line;
        const char* said;  // how the finding reads, without its line's text
    };
    const Fault corpus[] = {
        {"TH: lower case in a word", clean_with(4, "G00 x10.5 Y2.25"), 1, 4, CHECK_ISO840, 4,
         "line 4: character 'x' outside ISO 840"},
        {"TH: lower case in a comment", clean_with(2, "O1000 (Plate)"), 1, 4, CHECK_ISO840, 2,
         "line 2: character 'l' outside ISO 840"},
        {"TH: a double quote in a comment", clean_with(2, "O1000 (\"PLA\")"), 1, 4, CHECK_ISO840, 2,
         "line 2: character '\"' outside ISO 840"},
        {"TH: a byte of a DOS editor's code page", clean_with(3, "G21\xB0G90"), 1, 4, CHECK_ISO840, 3,
         "line 3: character 0xB0 outside ISO 840"},
        {"TH: a control character (XOFF)", clean_with(3, "G21\x13G90"), 1, 4, CHECK_ISO840, 3,
         "line 3: character 0x13 outside ISO 840"},
        {"TH: a semicolon written as the block end", clean_with(3, "G21G90;"), 1, 4, CHECK_ISO840, 3,
         "line 3: character ';' outside ISO 840"},
        {"TV: odd block, LF", clean_with(3, "G21 G90 "), 1, 4, CHECK_TV, 3,
         "line 3: odd block of 9 characters (TV check)"},
        {"TV: odd block through its comment", clean_with(3, "G21 (AB)"), 1, 4, CHECK_TV, 3,
         "line 3: odd block of 9 characters (TV check)"},
        {"TV: odd block, TERM's LF CR", "%\nO1000 (PLATE1)\nG21 G90\nM30 \n%\n", 2, 4, CHECK_TV, 3,
         "line 3: odd block of 9 characters (TV check)"},
        {"TV: the NC's own line end LF CR CR", "%\nO1000 (PLATE)\nG21 G90 \nM30\n%\n", 3, 4, CHECK_TV, 3,
         "line 3: odd block of 11 characters (TV check)"},
        {"TV: CR LF in the file goes out as LF", clean_with(4, "G00 X10.5 Y2.2", "\r\n"), 1, 4, CHECK_TV, 4,
         "line 4: odd block of 15 characters (TV check)"},
        {"frame: no % first", clean_with(1, nullptr), 1, 4, CHECK_FRAME, 1, "line 1: no '%' first"},
        {"frame: no O number", clean_with(2, "(PLATE 10000)"), 1, 4, CHECK_FRAME, 2, "line 2: no O number"},
        {"frame: an O without its number", clean_with(2, "O (PLATE-100)"), 1, 4, CHECK_FRAME, 2,
         "line 2: no O number"},
        {"frame: no end", clean_with(5, "M05"), 1, 4, CHECK_FRAME, 6, "line 6: no M30, M02 or M99"},
        {"frame: M30 only in a comment", clean_with(5, "(M30)"), 1, 4, CHECK_FRAME, 6, "line 6: no M30, M02 or M99"},
        {"frame: M300 is no M30", clean_with(5, "M300 "), 1, 4, CHECK_FRAME, 6, "line 6: no M30, M02 or M99"},
        {"decimals: five places", clean_with(4, "G00 X10.12345"), 1, 4, CHECK_DECIMALS, 4,
         "line 4: 5 decimal places, more than 4"},
        {"decimals: NCnDECIMALS 1", clean_with(0, nullptr), 1, 1, CHECK_DECIMALS, 4,
         "line 4: 2 decimal places, more than 1"},
    };
    for (const Fault& f : corpus) {
        SCOPED_TRACE(f.alarm);
        // Every rule on (-1), as NCnCHECK=-1 asks.
        CheckResult r = check(f.program, -1, f.decimals, f.line_end);
        EXPECT_EQ(r.broken, f.rule);
        ASSERT_EQ(r.lines, 1);
        ASSERT_EQ(r.shown, 1);
        EXPECT_EQ(r.findings[0].line, f.line);
        EXPECT_EQ(describe(r.findings[0], f.decimals).rfind(f.said, 0), 0u) << describe(r.findings[0], f.decimals);
        // Only its own rule asked: caught; every other rule: passes.
        EXPECT_EQ(check(f.program, f.rule, f.decimals, f.line_end).broken, f.rule);
        EXPECT_EQ(check(f.program, int16_t(CHECK_ALL & ~f.rule), f.decimals, f.line_end).broken, 0);
    }
}

TEST_F(ProgramCheckTest, clean_programs_pass_every_rule) {
    const struct {
        const char* name;
        std::string program;
        int16_t line_end;
    } cases[] = {
        {"the clean program", clean_with(0, nullptr), 1},
        {"with CR LF line ends", clean_with(0, nullptr, "\r\n"), 1},
        {"a '%' inside a line is not sent, so not counted", clean_with(3, "G21 G90%"), 1},
        {"M02 ends it", clean_with(5, "M02"), 1},
        {"M2 with a blank before its number ends it", clean_with(5, "M 2"), 1},
        {"decimals inside a comment are no number", clean_with(3, "(R 0.1234567)"), 1},
        {"a macro statement", clean_with(3, "#1=[#2*3]"), 1},
        {"LF CR and blocks of even length", "%\nO1000 (PLATE1)\nG21 G90 G17 \nM30 \n%\n", 2},
        {"no line end after the last line", "%\nO1000 (PLATE)\nM30", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckResult r = check(c.program, -1, 4, c.line_end);
        EXPECT_EQ(r.broken, 0) << (r.shown ? describe(r.findings[0]) : "");
        EXPECT_EQ(r.lines, 0);
    }
}

// Programs as they come from other controls and from CAM posts, each in its
// real shape: which rules they break, and at which data bits.
TEST_F(ProgramCheckTest, real_program_shapes_against_the_rules) {
    // Eleven comment lines of a post before the O line.
    std::string post = "%\n";
    for (int i = 0; i < 10; ++i) post += "(POST " + std::to_string(i) + ")\n";
    post += "O1000 (PLATE)\nG21 G90\nM30\n%\n";
    const struct {
        const char* name;
        std::string program;
        int16_t data_bits;
        int16_t broken;        // under every rule but the TV check
        const char* first;     // the first finding as it reads, or ""
    } cases[] = {
        {"a UTF-8 comment at 7E1", "%\nO1000 (FR\xC3\x84SEN \xE4\xB8\xAD)\nG21 G90\nM30\n%\n", 7,
         CHECK_ISO840 | CHECK_CARRY,
         "line 2: character 0xC3 outside ISO 840; 5 byte(s) the line cannot carry, the first 0xC3"},
        {"the same at 8N1", "%\nO1000 (FR\xC3\x84SEN \xE4\xB8\xAD)\nG21 G90\nM30\n%\n", 8, CHECK_ISO840,
         "line 2: character 0xC3 outside ISO 840:"},
        {"a Latin-1 comment at 7E1", "%\nO1000 (FR\xC4SEN)\nG21 G90\nM30\n%\n", 7, CHECK_ISO840 | CHECK_CARRY,
         "line 2: character 0xC4 outside ISO 840; 1 byte(s) the line cannot carry, the first 0xC4"},
        {"the same at 8N1", "%\nO1000 (FR\xC4SEN)\nG21 G90\nM30\n%\n", 8, CHECK_ISO840, ""},
        {"an M99 subprogram", "%\nO2001 (SUB)\nG91 G01 X5.0\nM99\n%\n", 7, 0, ""},
        {"an Okuma subprogram ending with RTS", "%\nO2002 (SUB)\nG91 G01 X5.0\nN100 RTS\n%\n", 7, 0, ""},
        {"a Siemens subprogram ending with RET", "%\nO2003\nG91 G01 X5.0\nRET\n%\n", 7, 0, ""},
        {"a Heidenhain program's END PGM", "%\nO2004\nL X+5 FMAX\n25 END PGM 2004 MM\n%\n", 7, 0, ""},
        {"RTS in a comment is no end", "%\nO2002 (SUB)\nG91 G01 X5.0\n(RTS)\n%\n", 7, CHECK_FRAME,
         "line 5: no M30, M02 or M99"},
        {"RETURN is no RET", "%\nO2002\nG91 G01 X5.0\nRETURN\n%\n", 7, CHECK_FRAME, ""},
        {"END and PGM apart is no end", "%\nO2004\nEND X PGM\n%\n", 7, CHECK_FRAME, ""},
        {"the ISO form of the number", "%\n:0097 (ISO)\nG21 G90\nM30\n%\n", 7, 0, ""},
        {"the O line after the tape's %", "%O1200(TAPE)\nG21 G90\nM30\n%\n", 7, 0, ""},
        {"the O line on line 12", post, 7, 0, ""},
        {"an O word after the first block", "%\nG21 G90\nO1000\nM30\n%\n", 7, CHECK_FRAME,
         "line 2: no O number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int16_t rules = int16_t(CHECK_ALL & ~CHECK_TV);
        CheckResult r = check(c.program, rules, 4, 1, c.data_bits);
        EXPECT_EQ(r.broken, c.broken) << (r.shown ? describe(r.findings[0]) : "");
        if (*c.first) {
            ASSERT_GE(r.shown, 1);
            EXPECT_EQ(describe(r.findings[0]).rfind(c.first, 0), 0u) << describe(r.findings[0]);
        }
        // What the line cannot carry is counted whatever the rules asked.
        EXPECT_EQ(check(c.program, 0, 4, 1, c.data_bits).uncarried_lines, (c.broken & CHECK_CARRY) ? 1 : 0);
    }
    // Counted over the whole file: bytes, lines and the first line.
    CheckResult r = check("%\nO1 (\xE9)\nG0\n(\xE9\xE9)\nM30\n%\n", 0, 4, 1, 7);
    EXPECT_EQ(r.uncarried_bytes, 3);
    EXPECT_EQ(r.uncarried_lines, 2);
    EXPECT_EQ(r.first_uncarried_line, 2);
}

TEST_F(ProgramCheckTest, example_workshop_programs_pass) {
    // Their blocks are not padded for a TV check, which their NCs do not ask for.
    const int16_t rules = CHECK_ISO840 | CHECK_FRAME | CHECK_DECIMALS;
    int programs = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(VELDAR_SOURCE_DIR "/examples/shop/progs")) {
        if (!e.is_regular_file()) continue;
        SCOPED_TRACE(e.path().string());
        ++programs;
        for (int16_t line_end : {1, 2, 3}) {
            PcFile* f = pc_fopen(e.path().c_str(), "r");
            ASSERT_NE(f, nullptr);
            CheckResult r;
            EXPECT_EQ(check_program(f, rules, 4, line_end, 8, &r), 0) << (r.shown ? describe(r.findings[0]) : "");
            pc_fclose(f);
        }
    }
    EXPECT_GE(programs, 9);
}

TEST_F(ProgramCheckTest, findings_keep_the_first_lines_in_file_order_and_count_them_all) {
    // An empty file lacks its whole frame, on its one line.
    CheckResult r = check("", -1);
    ASSERT_EQ(r.shown, 1);
    EXPECT_EQ(describe(r.findings[0]), "line 1: no '%' first; no O number; no M30, M02 or M99");

    // Lines 3 to 10 in lower case; the missing end belongs to the last line, 12.
    std::string program = "%\nO1000 (PLATE)\n";
    for (int i = 0; i < 8; ++i) program += "g01 x" + std::to_string(i) + ".123456\n";
    program += "G00\n%\n";
    r = check(program, -1);
    EXPECT_EQ(r.lines, 9);
    EXPECT_EQ(r.broken, CHECK_ISO840 | CHECK_FRAME | CHECK_DECIMALS);
    ASSERT_EQ(r.shown, CHECK_SHOWN);
    for (int i = 0; i < CHECK_SHOWN; ++i) EXPECT_EQ(r.findings[i].line, 3 + i);
    EXPECT_EQ(describe(r.findings[0]),
              "line 3: character 'g' outside ISO 840; 6 decimal places, more than 4: g01 x0.123456");
}

// At the station: the check runs before the port opens.
class CheckAtStationTest : public BracketTransferTest {};

const char FAULTY[] = "%\nO1000 (Plate)\nG21 G90\nM30\n%\n";

TEST_F(CheckAtStationTest, enter_sends_the_program_all_the_same) {
    test_host_type_key('x');  // any other key is no answer
    test_host_type_key(KEY_ENTER);
    run(FAULTY, "ERRLEVEL=0\nNC1CHECK=-1\nKEYTIMEOUT=5\n");
    EXPECT_EQ(test_nc_received_text(nc_), "\nO1000 (Plate)\nG21 G90\nM30\n\n%");
    const std::string screen = window_text();
    EXPECT_EQ(screen.substr(0, screen.find("Program 1 of 1")),
              "Transfering \"BRACKET\" to \"Lathe\" on COM1 at 10:15:00 am\n"
              "\n"
              "Program check: 1 line(s) break a rule\n"
              "line 2: character 'l' outside ISO 840: O1000 (Plate)\n"
              "\n"
              "Enter sends anyway, Esc stops....\n"
              "\n");
    EXPECT_EQ(log_texts(),
              "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n"
              "DEBUG2: MSG2 Opened program file: bracket.nc\n"
              "WARNING: Program check: 1 line(s) break a rule in bracket.nc\n"
              "WARNING: Program check: line 2: character 'l' outside ISO 840: O1000 (Plate)\n"
              "STATUS: Program check: sent anyway: bracket.nc\n"
              "DEBUG2: MSG5 Opened serial port. COM1\n"
              "DEBUG2: MSG7 Sent program 1 of 1\n"
              "DEBUG2: MSG11 Closed program file: \"bracket.nc\"\n"
              "DEBUG2: MSG12 Closed serial port. COM1\n");
    EXPECT_EQ(heard_cues(), "WT");
}

TEST_F(CheckAtStationTest, esc_or_no_key_stops_before_the_port_opens) {
    const struct {
        const char* name;
        int key;  // 0: none
    } cases[] = {{"Esc", KEY_ESC}, {"no key within KEYTIMEOUT", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("log.txt");
        test_host_clear_tones();
        if (c.key) test_host_type_key(c.key);
        run(FAULTY, "ERRLEVEL=0\nNC1CHECK=1\nKEYTIMEOUT=5\n");
        EXPECT_FALSE(test_nc_is_open(nc_));
        EXPECT_EQ(test_nc_received_text(nc_), "");
        const std::string log = log_texts();
        EXPECT_NE(log.find("WARNING: Transfer refused by the program check: bracket.nc\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("MSG5"), std::string::npos);
        EXPECT_EQ(log.find("Key wait timed out.") != std::string::npos, c.key == 0);
        EXPECT_EQ(heard_cues(), "W");
        EXPECT_EQ(window_text().find("Program 1 of"), std::string::npos);
    }
}

// A UTF-8 comment on a 7-bit line: each byte would reach the NC with its
// high bit cleared, as another character (0xC3 0x84 as 'C' and EOT).
TEST_F(CheckAtStationTest, bytes_the_line_cannot_carry_are_warned_of_and_refused_under_rule_16) {
    const std::string utf8 = "%\nO1000 (FR\xC3\x84SEN)\nG21 G90\nM30\n%\n";
    const std::string warning =
        "WARNING: Bytes the line cannot carry: 2 on 1 line(s) of bracket.nc, the first on line 2 (\"Lathe\" at 7 "
        "data bits)\n";
    const struct {
        const char* name;
        const char* ini;
        int key;          // 0: none
        bool sent;
        bool warned;
    } cases[] = {
        {"7E1 without rule 16: warned and sent", "", 0, true, true},
        {"7E1 under rule 16: refused", "NC1CHECK=16\nKEYTIMEOUT=5\n", KEY_ESC, false, true},
        {"7E1 under rule 16, Enter: sent", "NC1CHECK=16\nKEYTIMEOUT=5\n", KEY_ENTER, true, true},
        {"8N1: nothing to say", "NC1DATA=8\nNC1PARITY=0\nNC1CHECK=16\n", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.key) test_host_type_key(c.key);
        run(utf8, c.ini);
        const std::string log = log_texts();
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << log;
        EXPECT_EQ(log.find("Program check: line 2: 2 byte(s) the line cannot carry, the first 0xC3") != std::string::npos,
                  c.warned && c.key != 0)
            << log;
        EXPECT_EQ(log.find("MSG5 Opened serial port") != std::string::npos, c.sent) << log;
        EXPECT_EQ(!test_nc_received_text(nc_).empty(), c.sent);
        if (c.warned) {
            EXPECT_NE(window_text().find("Bytes the line cannot carry: 2, the first on line 2"), std::string::npos)
                << window_text();
        }
        EXPECT_EQ(heard_cues(), std::string(c.warned ? "W" : "") + (c.key ? "W" : "") + (c.sent ? "T" : ""));
    }
}

TEST_F(CheckAtStationTest, rules_the_nc_does_not_ask_for_change_nothing) {
    // NC1 asks for decimals only: the lower case passes, with no prompt and
    // nothing above DEBUG2 in the log.
    run(FAULTY, "ERRLEVEL=3\nNC1CHECK=8\nNC2CHECK=-1\n");
    EXPECT_EQ(test_nc_received_text(nc_), "\nO1000 (Plate)\nG21 G90\nM30\n\n%");
    EXPECT_EQ(log_texts(), "STATUS: Transfering \"BRACKET\" to \"Lathe\" on COM1\n");
    EXPECT_EQ(heard_cues(), "T");
}

}  // namespace
