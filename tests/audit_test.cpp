// The audit record: its two written forms, one record in audit.txt for each
// way a transfer ends with every field as the transfer went, log.txt, the
// wire and the screen as without it, the checksum on the finish line, and
// audit.txt whole when the writer is killed mid-write or the disk fills.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "audit/audit_record.h"
#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "pc/pc.h"
#include "pc/host/test_line.h"
#include "serial/uart_driver.h"
#include "transfer/transfer.h"
#include "transfer_support.h"

namespace {

// audit.txt as lines without their CR LF; a line without one is kept with
// a mark, so that a cut-off record shows.
std::vector<std::string> audit_lines() {
    std::vector<std::string> out;
    const std::string text = read_file(AUDIT_FILE);
    size_t from = 0;
    for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
        out.push_back(text.substr(from, at - from));
    // The tail counts as a line of its own, so a half-written record upsets the line count as well
    // as the field checks.
    if (from < text.size()) out.push_back("(cut off) " + text.substr(from));
    return out;
}

// Written out here instead of being taken from AUDIT_HEADER, so that a renamed or moved column
// fails a test. There are 16 names; counted from 0, check is field 13, compare 14 and outcome 15.
const char HEADER_NAMES[] =
    "kind\tstart\tend\tnc\tnc_name\tcom\tpart\tfile\tsize\tsha256\tbytes\txoffs\tlongest_hold_ms\tcheck\tcompare\t"
    "outcome";

// Values that each form has to treat specially: a tab and quotes in nc_name, a byte above 127 in
// part, backslashes in file, and -1 in size and compare for no value. sha256 is not set and counts
// as having no value too.
AuditRecord sample_record() {
    AuditRecord r{};
    r.kind = AUDIT_SEND;
    std::strcpy(r.start, "2026-03-02 10:15:00");
    std::strcpy(r.end, "2026-03-02 10:16:40");
    r.nc = 2;
    std::strcpy(r.nc_name, "Mill\t\"B\"");
    r.com = 7;
    std::strcpy(r.part, "FLANGE \x81");  // code page 437 u-umlaut
    std::strcpy(r.file, "progs\\lathe\\flange.nc");
    r.size = -1;
    r.bytes = 1234;
    r.xoffs = 3;
    r.longest_hold_ms = 2500;
    r.check = 9;
    r.outcome = AUDIT_TIMED_OUT;
    r.compare = -1;
    return r;
}

TEST(AuditRecordTest, both_forms_carry_the_same_fields_under_the_same_names) {
    EXPECT_EQ(std::string(AUDIT_HEADER), std::string(HEADER_NAMES) + "\r\n");
    AuditRecord r = sample_record();
    char out[1024];
    ASSERT_GT(format_audit_line(r, out, sizeof out), 0);
    // A tab inside a text would split the line: it becomes a blank.
    EXPECT_EQ(std::string(out),
              "send\t2026-03-02 10:15:00\t2026-03-02 10:16:40\t2\tMill \"B\"\t7\tFLANGE \x81\t"
              "progs\\lathe\\flange.nc\t\t\t1234\t3\t2500\t9\t\ttimed out\r\n");
    // Where the line form leaves a column empty, JSON says null. The tab survives here as an
    // escape, and the code page byte 0x81 becomes the two UTF-8 bytes C3 BC, while the line form
    // keeps it as it is.
    ASSERT_GT(format_audit_json(r, out, sizeof out), 0);
    EXPECT_EQ(std::string(out),
              "{\"kind\":\"send\",\"start\":\"2026-03-02 10:15:00\",\"end\":\"2026-03-02 10:16:40\",\"nc\":2,"
              "\"nc_name\":\"Mill\\u0009\\\"B\\\"\",\"com\":7,\"part\":\"FLANGE \xC3\xBC\","
              "\"file\":\"progs\\\\lathe\\\\flange.nc\",\"size\":null,\"sha256\":null,\"bytes\":1234,\"xoffs\":3,"
              "\"longest_hold_ms\":2500,\"check\":9,\"compare\":null,\"outcome\":\"timed out\"}");
    // The JSON keys are the header's names, in its order.
    std::string keys;
    // Splitting at commas is enough because no text in the sample holds one, so each piece carries
    // one key and its value.
    for (const std::string& field : split(out, ',')) {
        size_t q = field.find('"');
        if (q == std::string::npos || field.find("\":", q) == std::string::npos) continue;
        // For the piece "com":7 the opening quote is at 0 and the closing quote with its colon at
        // 4, so 4 - 0 - 1 = 3 characters are taken from position 1: com.
        std::string key = field.substr(q + 1, field.find("\":", q) - q - 1);
        if (key.find('\\') != std::string::npos) continue;  // inside a text
        keys += (keys.empty() ? "" : "\t") + key;
    }
    EXPECT_EQ(keys, HEADER_NAMES);
    // Too small a buffer fails whole.
    EXPECT_EQ(format_audit_line(r, out, 40), -1);
    EXPECT_EQ(format_audit_json(r, out, 40), -1);
    const char* const outcomes[] = {"finished", "stopped", "timed out", "line lost", "refused"};
    // The names stand in the order of the outcome values. The loop runs to AUDIT_OUTCOMES, so a
    // new outcome needs its name added to the list above.
    for (int i = 0; i < AUDIT_OUTCOMES; ++i) EXPECT_STREQ(audit_outcome_name(int16_t(i)), outcomes[i]);
}

class AuditTransferTest : public BracketTransferTest {};

// The file comes to 358 bytes: 20 for the head, 30 blocks of 11 and 8 for the end. That leaves
// bytes 40, 50 and 60, where the cases below disturb the line, well inside the transfer.
std::string thirty_lines() {
    std::string file = "%\r\nO1001 (BRACKET)\r\n";
    for (int i = 0; i < 30; ++i) file += "G01 X" + std::to_string(1000 + i) + "\r\n";
    return file + "M30\r\n%\r\n";
}

// sha256sum prints 64 hex digits before the file name. Using the system's tool keeps the expected
// sum independent of the program's own hashing.
std::string sha256_of(const char* name) {
    std::string out = command_output(std::string("sha256sum ") + name);
    return out.substr(0, 64);
}

TEST_F(AuditTransferTest, every_ending_writes_one_record_with_its_fields) {
    const struct {
        const char* name;
        const char* ini;
        std::function<void(AuditTransferTest*)> arrange;
        const char* outcome;
        int xoffs;
        int hold_from_ms, hold_to_ms;  // virtual time
        const char* check;
    } cases[] = {
        {"finished after an XOFF held for 3 s", "", [](AuditTransferTest* t) {
             test_nc_on_receive(t->nc_, [](TestNc* nc, uint8_t, size_t index) {
                 if (index != 60) return;
                 test_nc_send(nc, {19});
                 test_nc_send(nc, {17}, test_host_now_ms() + 3000);
             });
         }, "finished", 1, 2990, 3010, "0"},
        {"stopped at the prompt", "NC1TRANSFERMODE=1\n", [](AuditTransferTest*) { test_host_type_key(KEY_ESC); },
         "stopped", 0, 0, 0, "0"},
        {"no key at the prompt", "NC1TRANSFERMODE=1\n", [](AuditTransferTest*) {}, "timed out", 0, 0, 0, "0"},
        {"no XON after the XOFF", "TRANSFERTIMEOUT=2\n", [](AuditTransferTest* t) {
             test_nc_on_receive(t->nc_, [](TestNc* nc, uint8_t, size_t index) {
                 if (index == 40) test_nc_send(nc, {19});
             });
         }, "timed out", 1, 2000, 3010, "0"},
        {"no first XON within NCnWAITXON", "NC1WAITXON=2\n", [](AuditTransferTest*) {}, "timed out", 0, 0, 0, "0"},
        {"Esc while waiting for the first XON", "NC1WAITXON=30\n",
         [](AuditTransferTest*) { test_host_at(test_host_now_ms() + 500, [] { test_host_push_key_now(KEY_ESC); }); },
         "stopped", 0, 0, 0, "0"},
        {"line lost", "", [](AuditTransferTest* t) {
             test_nc_on_receive(t->nc_, [](TestNc* nc, uint8_t, size_t index) {
                 if (index == 50) test_nc_hang_up(nc);
             });
         }, "line lost", 0, 0, 0, "0"},
        {"line not opened", "", [](AuditTransferTest* t) { test_nc_fail_open(t->nc_, "/dev/ttyS0: gone"); },
         "line lost", 0, 0, 0, "0"},
        {"refused by the check", "NC1CHECK=-1\nTERM=1\n", [](AuditTransferTest*) { test_host_type_key(KEY_ESC); },
         "refused", 0, 0, 0, "2"},
    };
    std::string program = thirty_lines();
    // Two programs, so that a prompt comes. Its blocks are even with LF
    // alone: TERM=1 makes them odd.
    program.insert(program.find("M30"), "M30\r\nO1002\r\n");
    size_t expected_records = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nc_ = test_nc_attach(1);
        c.arrange(this);
        run(program, std::string("AUDIT=1\nKEYTIMEOUT=2\n") + c.ini);
        const std::vector<std::string> lines = audit_lines();
        ASSERT_EQ(lines.size(), ++expected_records + 1);
        EXPECT_EQ(lines[0], HEADER_NAMES);
        const std::vector<std::string> f = split(lines.back(), '\t');
        ASSERT_EQ(f.size(), 16u) << lines.back();
        EXPECT_EQ(f[0], "send");
        EXPECT_EQ(f[1].size(), 19u);
        EXPECT_LE(f[1], f[2]);
        EXPECT_EQ(f[3], "1");
        EXPECT_EQ(f[4], "Lathe");
        EXPECT_EQ(f[5], "1");
        EXPECT_EQ(f[6], "BRACKET");
        EXPECT_EQ(f[7], "bracket.nc");
        EXPECT_EQ(f[8], std::to_string(program.size()));
        EXPECT_EQ(f[9], sha256_of("bracket.nc"));
        // Bytes handed to the UART: when the transfer ends early, its last
        // two may not have left it.
        const size_t received = test_nc_received(nc_).size();
        if (c.outcome == std::string("finished")) {
            EXPECT_EQ(f[10], std::to_string(received));
        }
        EXPECT_GE(std::stoul(f[10]), received);
        EXPECT_LE(std::stoul(f[10]), received + 2);
        EXPECT_EQ(f[11], std::to_string(c.xoffs));
        EXPECT_GE(std::stoi(f[12]), c.hold_from_ms);
        EXPECT_LE(std::stoi(f[12]), c.hold_to_ms);
        EXPECT_EQ(f[13], c.check);
        EXPECT_EQ(f[15], c.outcome);
    }
}

TEST_F(AuditTransferTest, audit_and_showsum_leave_log_wire_and_screen_as_they_were) {
    struct Seen {
        std::string log, wire, screen;
    };
    // Makes one run from a fresh host and NC. log.txt is removed first, as otherwise the log of an
    // earlier run would count in the comparison. audit.txt is left alone, which is why its line
    // count below still stands at 2 after the third run.
    auto seen = [&](const std::string& ini) {
        std::filesystem::remove("log.txt");
        test_host_install();  // the same clock reading for both runs
        nc_ = test_nc_attach(1);
        run(thirty_lines(), ini);
        return Seen{read_file("log.txt"), test_nc_received_text(nc_), test_host_screen()};
    };
    const Seen plain = seen("");
    const Seen audited = seen("AUDIT=1\n");
    EXPECT_EQ(audited.log, plain.log);
    EXPECT_EQ(audited.wire, plain.wire);
    EXPECT_EQ(audited.screen, plain.screen);
    EXPECT_EQ(audit_lines().size(), 2u);

    // SHOWSUM adds the sum to the finish line, and nothing else changes.
    const Seen summed = seen("SHOWSUM=1\n");
    const std::string finish = "Finish transfering \"BRACKET\" to \"Lathe\" on COM1";
    const std::string with_sum = finish + ", SHA-256 " + sha256_of("bracket.nc").substr(0, 8);
    EXPECT_NE(summed.screen.find(with_sum), std::string::npos) << summed.screen;
    std::string screen = summed.screen;
    // The sum's text is 18 characters long, 10 for the comma and label and 8 for the digits. It is
    // replaced by as many blanks, so the rest of the screen keeps its place and the two can be
    // compared whole.
    screen.replace(screen.find(with_sum), with_sum.size(), finish + std::string(with_sum.size() - finish.size(), ' '));
    EXPECT_EQ(screen, plain.screen);
    EXPECT_EQ(summed.log, plain.log);
    EXPECT_EQ(summed.wire, plain.wire);
    EXPECT_EQ(audit_lines().size(), 2u);  // SHOWSUM alone writes no record
}

class AuditFileTest : public StationDirTest {};

// Every line of audit.txt whole: the header, then records of 16 fields.
void expect_whole_records(size_t at_least) {
    // Callers must set the outcome to AUDIT_FINISHED, since each record is checked for that
    // ending. The field count alone would pass a record cut inside its last field: one ending in
    // "\tfini" still has 16 fields. The count is a lower bound, because a killed writer may have
    // got further than is known.
    const std::vector<std::string> lines = audit_lines();
    ASSERT_GE(lines.size(), at_least + 1);
    EXPECT_EQ(lines[0], HEADER_NAMES);
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(split(lines[i], '\t').size(), 16u) << "line " << i + 1 << ": " << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - 9), "\tfinished") << "line " << i + 1;
    }
}

TEST_F(AuditFileTest, a_writer_killed_mid_write_leaves_only_whole_records) {
    AuditRecord r = sample_record();
    r.outcome = AUDIT_FINISHED;
    std::memset(r.file, 'f', sizeof r.file - 1);  // a long record: 500 bytes and more
    r.file[sizeof r.file - 1] = 0;
    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            for (int n = 0;; ++n) {
                write_audit_record(r);
                // The byte goes out after record 21 (n runs from 0 to 20), and the child then
                // writes on without end, so the kill falls at an arbitrary point of its work.
                if (n == 20 && write(ready[1], "r", 1) != 1) _exit(2);
            }
        }
        // With the parent's copy of the write end closed, a child that dies early gives end of
        // file and fails the read, instead of leaving the parent waiting.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        kill(child, SIGKILL);
        int status = 0;
        // The child must be gone before the next round forks, so that there is one writer at a
        // time. The status also tells a killed child from one that left through _exit(2).
        waitpid(child, &status, 0);
        close(ready[0]);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    // The last kill may have cut a record short, as any kill may: the next
    // record takes it back, as it took back those of the rounds before.
    write_audit_record(r);
    // 20 rounds of at least 21 records each, and the one just written: 421.
    expect_whole_records(20 * 21 + 1);
}

TEST_F(AuditFileTest, a_write_cut_short_by_a_full_disk_is_taken_back) {
    AuditRecord r = sample_record();
    r.outcome = AUDIT_FINISHED;
    char line[1024];
    ASSERT_GT(format_audit_line(r, line, sizeof line), 0);
    ASSERT_EQ(pc_append_whole(AUDIT_FILE, AUDIT_HEADER, line), 1);
    const auto size = std::filesystem::file_size(AUDIT_FILE);
    // A file size limit in a child stands in for the full disk: its write
    // goes through only in part.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ would end the child at the limit. Ignored, it lets the write come
        // back short or failed, as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        // Leaves room for 10 more bytes, so the head of the record fits and the rest does not.
        struct rlimit lim {rlim_t(size + 10), rlim_t(size + 10)};
        setrlimit(RLIMIT_FSIZE, &lim);
        // The child leaves by _exit so that it does not go on into the parent's test run. Exit
        // status 0 means that the append returned 0, its value for failure.
        _exit(pc_append_whole(AUDIT_FILE, AUDIT_HEADER, line) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short write was reported as done";
    // The 10 bytes that did fit must be gone again. The limit applied to the child alone, so the
    // append below goes through.
    EXPECT_EQ(std::filesystem::file_size(AUDIT_FILE), size);
    ASSERT_EQ(pc_append_whole(AUDIT_FILE, AUDIT_HEADER, line), 1);
    expect_whole_records(2);
}

TEST_F(AuditFileTest, a_record_left_without_its_line_end_is_taken_back_before_the_next) {
    // A kill between two pages of a write, or a power cut, leaves the head
    // of a record (or of the header) without its line end.
    AuditRecord r = sample_record();
    r.outcome = AUDIT_FINISHED;
    char line[1024];
    ASSERT_GT(format_audit_line(r, line, sizeof line), 0);
    const std::string whole = std::string(AUDIT_HEADER) + line;
    const struct {
        const char* name;
        std::string before;
        // Complete records survive and only the tail is dropped: one whole record and 40
        // characters of another give 2 after the next write. Half a header leaves nothing to keep,
        // so the header is written anew and the count is 1.
        size_t records;  // whole records after one more is written
    } cases[] = {
        {"half a record", whole + std::string(line).substr(0, 40), 2},
        {"a record short of its LF", whole + std::string(line).substr(0, std::strlen(line) - 1), 2},
        {"half the header", std::string(AUDIT_HEADER).substr(0, 30), 1},
        {"whole records", whole, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(AUDIT_FILE, c.before);
        ASSERT_EQ(write_audit_record(r), 1);
        expect_whole_records(c.records);
        // expect_whole_records accepts more than it is asked for; this pins the exact number.
        EXPECT_EQ(audit_lines().size(), c.records + 1);
    }
}

TEST_F(AuditFileTest, failures_are_warned_and_a_planted_link_is_not_written_through) {
    write_file("elsewhere.txt", "not the station's\n");
    std::filesystem::create_symlink("elsewhere.txt", AUDIT_FILE);
    AuditRecord r = sample_record();
    r.outcome = AUDIT_FINISHED;
    EXPECT_EQ(write_audit_record(r), 1);
    EXPECT_EQ(read_file("elsewhere.txt"), "not the station's\n");
    EXPECT_FALSE(std::filesystem::is_symlink(AUDIT_FILE));
    expect_whole_records(1);

    std::filesystem::remove(AUDIT_FILE);
    std::filesystem::create_directory(AUDIT_FILE);
    settings.sound = 1; hand_over_settings();
    test_host_clear_tones();
    EXPECT_EQ(write_audit_record(r), 0);
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"Unable to write audit record: audit.txt"});
    EXPECT_EQ(heard_cues(), "W");
}

}  // namespace

// The whole station: an operator sends a part whose program MILL-B's check
// finds fault with, sends it all the same, then a clean one.
class AuditScenarioTest : public StationDirTest {};

TEST_F(AuditScenarioTest, operator_sends_anyway_and_every_transfer_is_recorded) {
    write_file("veldar.ini",
               "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC2NAME=MILL-B\r\nNC2COMM=2\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n"
               "ERRLEVEL=0\r\nNC2CHECK=-1\r\nAUDIT=1\r\nSHOWSUM=1\r\n");
    write_file("paths.ini", ":3:progs\\mill\\*.nc\r\n");
    write_file("progs/mill/bracket.nc", "%\r\nO1001 (BRACKET)\r\nG0 X10.0 Y10.0\r\nG1 Z-3.0 F120\r\nM30\r\n%\r\n");
    write_file("progs/mill/cover.nc", "%\r\nO1010 (COVER)\r\nM30\r\n%\r\n");
    TestNc* mill_b = test_nc_attach(2);
    std::string prompt, finish;
    // Keys and screen captures are queued here in the order they are to happen and take effect
    // once run_main_cycle runs, so prompt and finish stay empty until then. A changed menu or an
    // added prompt shifts the whole sequence.
    for (int k : std::vector<int>{KEY_DOWN, KEY_ENTER, 'b', 'r', KEY_DOWN, KEY_ENTER}) test_host_type_key(k);
    test_host_script([&] { prompt = test_host_screen(); });
    test_host_type_key(KEY_ENTER);  // sends anyway
    test_host_script([&] { finish = test_host_screen(); });
    for (int k : std::vector<int>{KEY_ENTER, KEY_ENTER, 'c', KEY_DOWN, KEY_ENTER, KEY_ENTER, KEY_PREFIX, KEY_F4})
        test_host_type_key(k);
    EXPECT_EQ(run_main_cycle(), 0);
    // Nothing may be left over, or the run ended before it reached the later steps.
    EXPECT_EQ(test_host_script_left(), 0u);

    EXPECT_NE(prompt.find("Program check: 1 line(s) break a rule"), std::string::npos) << prompt;
    // The block has 14 characters and its line end makes 15, which is odd. The next one, G1 Z-3.0
    // F120, comes to 14 and passes.
    EXPECT_NE(prompt.find("line 3: odd block of 15 characters (TV check): G0 X10.0 Y10.0"), std::string::npos);
    EXPECT_NE(prompt.find("Enter sends anyway, Esc stops...."), std::string::npos);
    const std::string sum = sha256_of("progs/mill/bracket.nc").substr(0, 8);
    EXPECT_NE(finish.find("Finish transfering \"BRACKET\" to \"MILL-B\" on COM2, SHA-256 " + sum), std::string::npos)
        << finish;
    // The block that the check objected to goes out unchanged.
    EXPECT_EQ(test_nc_received_text(mill_b),
              "\nO1001 (BRACKET)\nG0 X10.0 Y10.0\nG1 Z-3.0 F120\nM30\n\n%"
              "\nO1010 (COVER)\nM30\n\n%");
    const std::vector<std::string> lines = audit_lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::vector<std::string> bracket = split(lines[1], '\t'), cover = split(lines[2], '\t');
    ASSERT_EQ(bracket.size(), 16u);
    ASSERT_EQ(cover.size(), 16u);
    // The check field is 2 although the prompt counted 1 line, so it is not the number of faulty
    // lines. The refused transfer above has the same 2, and the outcome tells the two apart.
    EXPECT_EQ(bracket[4] + " " + bracket[6] + " " + bracket[13] + " " + bracket[15], "MILL-B BRACKET 2 finished");
    EXPECT_EQ(cover[4] + " " + cover[6] + " " + cover[13] + " " + cover[15], "MILL-B COVER 0 finished");
    EXPECT_EQ(bracket[9].substr(0, 8), sum);
}
