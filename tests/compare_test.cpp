// Compare: a received program against the library's of its O number, the
// comparison itself from files of every line-end style, the library found
// through parts.ini, and at the station the next program an NC punches
// compared instead of stored, with the audit record of every reception.
#include <string>
#include <vector>

#include "audit/audit_record.h"
#include "audit/program_compare.h"
#include "config/settings.h"
#include "console/keys.h"
#include "lines/line_events.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "pc/host/test_line.h"
#include "test_support.h"

namespace {

// Checks how a received NC program is judged against the library, first by direct calls and then
// through a running station. The direct tests write small files, call the compare or lookup
// functions and read the result structs. The station tests queue keys, waits and timed punches
// first, because nothing happens until run_main_cycle plays them; the log, the audit file and the
// received folder are examined once it returns. Those tests share one fixture, with an NC attached
// to COM1 and one library program.
class CompareTest : public StationDirTest {};

TEST_F(CompareTest, what_counts_and_where_the_first_difference_is) {
    const std::string library = "%\r\nO1001 (BRACKET)\r\nG0 X10.0\r\nG1 Z-3.0\r\nM30\r\n%\r\n";
    const struct {
        const char* name;
        std::string received;
        int16_t outcome;
        int32_t received_line, library_line;
        const char* received_text;
        const char* library_text;
    } cases[] = {
        {"the same bytes", library, COMPARE_IDENTICAL, 0, 0, "", ""},
        {"LF line ends", "%\nO1001 (BRACKET)\nG0 X10.0\nG1 Z-3.0\nM30\n%\n", COMPARE_IDENTICAL, 0, 0, "", ""},
        {"LF CR CR line ends", "%\n\r\rO1001 (BRACKET)\n\r\rG0 X10.0\n\r\rG1 Z-3.0\n\r\rM30\n\r\r%",
         COMPARE_IDENTICAL, 0, 0, "", ""},
        {"CR only", "%\rO1001 (BRACKET)\rG0 X10.0\rG1 Z-3.0\rM30\r%\r", COMPARE_IDENTICAL, 0, 0, "", ""},
        {"leader, blanks at line ends, empty lines, no % frame",
         std::string(8, '\0') + "\x7f\nO1001 (BRACKET)  \n\nG0 X10.0\t\nG1 Z-3.0\nM30\n\xff\xff", COMPARE_IDENTICAL, 0, 0,
         "", ""},
        {"a changed word", "%\nO1001 (BRACKET)\nG0 X11.0\nG1 Z-3.0\nM30\n%\n", COMPARE_DIFFERENT, 3, 3, "G0 X11.0",
         "G0 X10.0"},
        {"blanks inside a line count", "%\nO1001 (BRACKET)\nG0  X10.0\nG1 Z-3.0\nM30\n%\n", COMPARE_DIFFERENT, 3, 3,
         "G0  X10.0", "G0 X10.0"},
        {"an extra empty line shifts only the numbers", "%\n\nO1001 (BRACKET)\nG0 X10.0\nG1 Z-4.0\nM30\n%\n",
         COMPARE_DIFFERENT, 5, 4, "G1 Z-4.0", "G1 Z-3.0"},
        {"received ends early", "%\nO1001 (BRACKET)\nG0 X10.0\n", COMPARE_DIFFERENT, 0, 4, "", "G1 Z-3.0"},
        {"received goes on", library + "M99\r\n", COMPARE_DIFFERENT, 7, 0, "M99", ""},
    };
    write_file("library.nc", library);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("received.nc", c.received);
        CompareResult r;
        // The return value tells whether both files could be read, not whether they agree: 1 comes
        // back for the different programs too, and the verdict is in outcome.
        ASSERT_EQ(compare_program_files("received.nc", "library.nc", &r), 1);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.received_line, c.received_line);
        EXPECT_EQ(r.library_line, c.library_line);
        EXPECT_STREQ(r.received_text, c.received_text);
        EXPECT_STREQ(r.library_text, c.library_text);
    }
    // A side that cannot be read: the compare fails, and says which side.
    CompareResult r;
    // received.nc is still there from the last case, so the library side is the one that fails.
    EXPECT_EQ(compare_program_files("received.nc", "gone.nc", &r), 0);
    EXPECT_EQ(r.outcome, COMPARE_FAILED);
    EXPECT_EQ(r.unreadable, COMPARE_LIBRARY_SIDE);
    EXPECT_EQ(compare_program_files("gone.nc", "library.nc", &r), 0);
    EXPECT_EQ(r.outcome, COMPARE_FAILED);
    EXPECT_EQ(r.unreadable, COMPARE_RECEIVED_SIDE);
}

TEST_F(CompareTest, the_library_program_is_found_by_its_program_number_among_the_ncs_parts) {
    write_file("progs/a.nc", "%\r\nO0012 (A)\r\nM30\r\n%\r\n");
    write_file("progs/b.nc", "%\r\nO1001 (B)\r\nM30\r\n%\r\n");
    // A CAM post's header: eleven lines of comments before the O line.
    std::string post = "%\r\n";
    for (int i = 0; i < 10; ++i) post += "(POST LINE " + std::to_string(i) + ")\r\n";
    write_file("progs/c.nc", post + "O1002 (C)\r\nM30\r\n%\r\n");
    write_file("progs/d.nc", "%\r\n:0097 (ISO FORM)\r\nM99\r\n%\r\n");
    write_file("progs/e.nc", "%O1200(TAPE FORM)\r\nM30\r\n%\r\n");
    // O words after the first block belong to subprograms: no number.
    write_file("progs/f.nc", "%\r\nG21\r\nO1003\r\nM99\r\n%\r\n");
    // The digit after the first colon says which NCs may have the part: 1 is NC1, 2 is NC2, and F
    // takes in NC1 and NC4 alike. GONE names a file that does not exist and stands before D, E and
    // F, so finding O97 and O1200 also shows that a missing file does not end the search.
    write_file("parts.ini",
               ":1:A\r\nprogs/a.nc\r\n:2:B\r\nprogs/b.nc\r\n:F:C\r\nprogs/c.nc\r\n:F:GONE\r\nprogs/gone.nc\r\n"
               ":F:D\r\nprogs/d.nc\r\n:F:E\r\nprogs/e.nc\r\n:F:F\r\nprogs/f.nc\r\n");
    const struct {
        const char* o;
        // Counted from 0, so 1 is NC2 and 3 is NC4.
        int16_t nc;
        const char* path;  // null: not found
    } cases[] = {
        {"O12", 0, "progs/a.nc"},  // leading zeros aside
        {"O0012", 0, "progs/a.nc"},
        {"O12", 1, nullptr},  // NC2 may not receive A
        {"O1001", 1, "progs/b.nc"},
        {"O1002", 3, "progs/c.nc"},  // the O line on line 12
        {"O97", 0, "progs/d.nc"},
        {"O1200", 0, "progs/e.nc"},
        {"O1003", 0, nullptr},
        {"O9999", 0, nullptr},
        {"", 0, nullptr},  // a program without an O number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.o) + " NC" + std::to_string(c.nc + 1));
        LibraryPrograms found;
        // The function returns 1 or 0 for found or not, while the number of programs found is kept
        // in the struct's count.
        EXPECT_EQ(find_library_programs(c.o, c.nc, &found), c.path ? 1 : 0);
        if (c.path) {
            EXPECT_STREQ(found.path[0], c.path);
        }
    }
}

// Several library programs of one number (a copy kept with and without its
// leading zero, an older revision): identical when any of them is, otherwise
// each named with where it differs.
TEST_F(CompareTest, several_library_programs_of_one_number) {
    write_file("progs/plate.nc", "%\r\nO2003 (PLATE)\r\nG0 X1.0\r\nM30\r\n%\r\n");
    write_file("progs/plate2.nc", "%\r\nO02003 (PLATE-REV2)\r\nG0 X2.0\r\nM30\r\n%\r\n");
    // PLATE and PLATE-ALIAS share a file, so three parts give only two programs. Their order here
    // is the order of the indexes below: 0 is plate.nc, 1 is plate2.nc.
    write_file("parts.ini", ":1:PLATE\r\nprogs/plate.nc\r\n:1:PLATE-REV2\r\nprogs/plate2.nc\r\n"
                            ":1:PLATE-ALIAS\r\nprogs/plate.nc\r\n");
    const struct {
        const char* name;
        std::string received;
        int16_t outcome;
        // Index of the program the result speaks of, or -1 when several carry the number and none
        // is identical.
        int16_t chosen;
    } cases[] = {
        {"the first is identical", "%\nO2003 (PLATE)\nG0 X1.0\nM30\n%\n", COMPARE_IDENTICAL, 0},
        {"the second is identical", "%\nO02003 (PLATE-REV2)\nG0 X2.0\nM30\n%\n", COMPARE_IDENTICAL, 1},
        {"neither", "%\nO2003 (PLATE)\nG0 X3.0\nM30\n%\n", COMPARE_AMBIGUOUS, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("received.nc", c.received);
        LibraryCompare all;
        // The number is passed as O2003 even when the file says O02003; leading zeros do not keep
        // either library program from being found.
        compare_with_library("received.nc", "O2003", 0, &all);
        EXPECT_EQ(all.result.outcome, c.outcome);
        EXPECT_EQ(all.chosen, c.chosen);
        EXPECT_EQ(all.programs.count, 2);  // one file under two parts is one program
    }
    LibraryCompare all;
    compare_with_library("received.nc", "O2003", 0, &all);
    EXPECT_STREQ(compare_outcome_name(all.result.outcome), "ambiguous");
    EXPECT_EQ(all.result.matches, 2);
    EXPECT_STREQ(all.result.names[0], "PLATE");
    EXPECT_STREQ(all.result.names[1], "PLATE-REV2");
    EXPECT_EQ(all.each[0].received_line, 3);
    EXPECT_STREQ(all.each[1].library_text, "O02003 (PLATE-REV2)");
    // With one program of the number, a difference is just that.
    write_file("parts.ini", ":1:PLATE\r\nprogs/plate.nc\r\n");
    // The changed parts.ini counts at the very next call. With a single candidate the result is an
    // ordinary difference, and chosen points to it instead of being -1.
    compare_with_library("received.nc", "O2003", 0, &all);
    EXPECT_EQ(all.result.outcome, COMPARE_DIFFERENT);
    EXPECT_EQ(all.chosen, 0);
}

// The records of audit.txt (its header checked), each split in its fields.
std::vector<std::vector<std::string>> audit_records() {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> lines = split(read_file(AUDIT_FILE), '\n');
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "");  // ends with its line end
    // Index 0 is the header and the last element is the empty string after the final line end, so
    // both are left out.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string l = lines[i];
        // The CR would otherwise stay on the sixteenth field and spoil its comparison with
        // "finished".
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(split(l, '\t'));
        EXPECT_EQ(out.back().size(), 16u) << l;
    }
    return out;
}

std::string sha256_of(const std::string& name) {
    // The digest comes first in the tool's output, 256 bits as 64 hex digits, and the file name
    // after it is cut off. Using an outside tool keeps the check independent of the station's own
    // hashing.
    return command_output("sha256sum " + name).substr(0, 64);
}

// A station with two NCs: MILL-A on COM1 listens for programs, MILL-B on COM2 is not set to
// receive. Tests may rewrite the library files before run_main_cycle, and schedule what the NC
// sends with punch_at.
class CompareStationTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        write_file("veldar.ini",
                   "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1RECEIVE=1\r\nNC2NAME=MILL-B\r\nNC2COMM=2\r\n"
                   "NC3ENABLE=0\r\nNC4ENABLE=0\r\nSOUND=0\r\nAUDIT=1\r\n");
        write_file("paths.ini", ":3:progs\\*.nc\r\n");
        write_file("progs/bracket.nc", LIBRARY);
        write_file("parts.ini", ":3:BRACKET\r\nprogs/bracket.nc\r\n");
        nc_ = test_nc_attach(1);
    }
    // Queues a punch for a moment on the test host's clock. The text and the NC pointer are
    // captured by value because the action runs later, inside run_main_cycle, when the arguments
    // of this call are gone.
    void punch_at(int64_t at_ms, const std::string& text) {
        TestNc* nc = nc_;
        test_host_at(at_ms, [nc, text] { test_nc_punch(nc, bytes_of(text), 0); });
    }
    static constexpr const char* LIBRARY = "%\r\nO1001 (BRACKET)\r\nG0 X10.0\r\nM30\r\n%\r\n";
    TestNc* nc_ = nullptr;
};

TEST_F(CompareStationTest, the_next_program_is_compared_not_stored_and_every_reception_is_audited) {
    // The operator asks on MILL-A's part screen (Ctrl+E C); later asks come
    // the same way through compare_next.
    for (int k : std::vector<int>{KEY_ENTER, KEY_PREFIX, 'c'}) test_host_type_key(k);
    // Keeps the station running past the last punch at 22000 ms; the keys after it then end the
    // cycle.
    test_host_wait_ms(30000);
    for (int k : std::vector<int>{KEY_ESC, KEY_PREFIX, KEY_F4}) test_host_type_key(k);
    // Differs from the library file in bytes, with LF ends, trailing blanks and no final line end,
    // yet must come out as identical.
    const std::string same = "%\nO1001 (BRACKET)  \nG0 X10.0\nM30\n%";
    const std::string changed = "%\nO1001 (BRACKET)\nG0 X11.0\nM30\n%";
    const std::string unknown = "%\nO9999 (OTHER)\nM30\n%";
    punch_at(2000, same);
    // A request covers one reception only, so it is made again after the first program has come in
    // and before the second is punched. The punch at 22000 ms has no request before it and is
    // therefore stored.
    test_host_at(8000, [] { compare_next(0); });
    punch_at(9000, changed);
    test_host_at(15000, [] { compare_next(0); });
    punch_at(16000, unknown);
    punch_at(22000, changed);  // no longer asked: stored
    EXPECT_EQ(run_main_cycle(), 0);
    // An empty script shows that the cycle ran through the whole wait and ended on the last keys,
    // not earlier.
    EXPECT_EQ(test_host_script_left(), 0u);

    const std::vector<std::string> status = logged("STATUS"), warnings = logged("WARNING");
    EXPECT_NE(std::find(status.begin(), status.end(),
                        "Compare: the next program from \"MILL-A\" is compared with the library"),
              status.end());
    EXPECT_NE(std::find(status.begin(), status.end(),
                        "Compared O1001 from \"MILL-A\" with progs/bracket.nc: identical"),
              status.end());
    // An identical program is reported as STATUS, a different or missing one as WARNING. The whole
    // list is compared, so an additional warning fails the test as well.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Compared O1001 from \"MILL-A\" with progs/bracket.nc: received line 3 \"G0 X11.0\", "
                            "library line 3 \"G0 X10.0\"",
                            "Compared O9999 from \"MILL-A\": no O9999 in the library"}));
    // Only the last reception went into the library of received programs.
    EXPECT_EQ(read_file("received/nc1/o1001.nc"), "%\r\nO1001 (BRACKET)\r\nG0 X11.0\r\nM30\r\n%\r\n");
    EXPECT_FALSE(file_exists("received/nc1/o9999.nc"));
    // The two compared O1001 receptions left no numbered file beside the stored one.
    EXPECT_FALSE(file_exists("received/nc1/o1001.001"));

    const auto records = audit_records();
    ASSERT_EQ(records.size(), 4u);
    const struct {
        const char* part;
        const char* file;
        const std::string* punched;
        // Empty for a reception that was stored without a compare. For the missing program the
        // part name is OTHER, the comment in its O line, since no library part supplies one.
        const char* compare;
    } want[] = {{"BRACKET", "progs/bracket.nc", &same, "identical"},
                {"BRACKET", "progs/bracket.nc", &changed, "different"},
                {"OTHER", "", &unknown, "missing"},
                {"BRACKET", "received/nc1/o1001.nc", &changed, ""}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::string>& f = records[i];
        ASSERT_EQ(f.size(), 16u);
        EXPECT_EQ(f[0] + " " + f[3] + " " + f[4] + " " + f[5], "receive 1 MILL-A 1");
        EXPECT_LE(f[1], f[2]);
        EXPECT_EQ(f[6], want[i].part);
        EXPECT_EQ(f[7], want[i].file);
        if (*want[i].file) {
            // Size and hash describe the file named in field 7, whereas field 10 counts the bytes
            // as punched. For the first reception that is 38 bytes in progs/bracket.nc against 34
            // from the NC.
            EXPECT_EQ(f[8], std::to_string(read_file(want[i].file).size()));
            EXPECT_EQ(f[9], sha256_of(want[i].file));
        } else {
            EXPECT_EQ(f[8] + f[9], "");
        }
        EXPECT_EQ(f[10], std::to_string(want[i].punched->size()));
        // Fields 11 and 12 are the number of XOFFs and the milliseconds held by them; these short
        // programs cause none.
        EXPECT_EQ(f[11] + " " + f[12] + " " + f[13] + " " + f[15], "0 0 0 finished");
        EXPECT_EQ(f[14], want[i].compare);
    }
}

// Two library programs of one number: a program identical to either is
// identical to the library; one identical to neither names them both.
TEST_F(CompareStationTest, several_library_programs_of_the_number_are_each_compared) {
    // O01001 is the same number as the fixture's O1001, so both files are candidates for either
    // spelling.
    write_file("progs/bracket2.nc", "%\r\nO01001 (BRACKET-REV2)\r\nG0 X20.0\r\nM30\r\n%\r\n");
    write_file("parts.ini", ":3:BRACKET\r\nprogs/bracket.nc\r\n:3:BRACKET-REV2\r\nprogs/bracket2.nc\r\n");
    test_host_wait_ms(20000);
    for (int k : std::vector<int>{KEY_PREFIX, KEY_F4}) test_host_type_key(k);
    test_host_at(1000, [] { compare_next(0); });
    punch_at(2000, "%\nO01001 (BRACKET-REV2)\nG0 X20.0\nM30\n%");
    test_host_at(8000, [] { compare_next(0); });
    punch_at(9000, "%\nO1001 (BRACKET)\nG0 X30.0\nM30\n%");
    EXPECT_EQ(run_main_cycle(), 0);
    const std::vector<std::string> status = logged("STATUS");
    EXPECT_NE(std::find(status.begin(), status.end(),
                        "Compared O01001 from \"MILL-A\" with progs/bracket2.nc: identical"),
              status.end());
    // First a summary, then one line for each candidate in parts.ini order with its own first
    // difference. The number is written as the NC sent it: O1001 here, O01001 in the status line
    // above.
    EXPECT_EQ(logged("WARNING"),
              (std::vector<std::string>{
                  "Compared O1001 from \"MILL-A\": 2 programs of the library carry O1001, none identical",
                  "Compared O1001 from \"MILL-A\" with progs/bracket.nc: received line 3 \"G0 X30.0\", "
                  "library line 3 \"G0 X10.0\"",
                  "Compared O1001 from \"MILL-A\" with progs/bracket2.nc: received line 2 \"O1001 (BRACKET)\", "
                  "library line 2 \"O01001 (BRACKET-REV2)\""}));
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0][7] + " " + records[0][14], "progs/bracket2.nc identical");
    // The text starts with a blank because the file field is empty: with no single program chosen
    // there is none to name, unlike a plain difference, which names its file.
    EXPECT_EQ(records[1][7] + " " + records[1][14], " ambiguous");
    EXPECT_EQ(records[1][15], "finished");
}

// The reception gone before it is read back: the compare failed, and says
// so; the program is in the library all the same.
TEST_F(CompareStationTest, a_reception_that_cannot_be_read_back_fails_the_compare_and_says_why) {
    test_host_wait_ms(8000);
    for (int k : std::vector<int>{KEY_PREFIX, KEY_F4}) test_host_type_key(k);
    // The fault is set along with the request, one second before the punch, so it is in place when
    // the reception is read back.
    test_host_at(1000, [] {
        compare_next(0);
        receive_disk_fault.unreadable = 1;
    });
    punch_at(2000, "%\nO1001 (BRACKET)\nG0 X10.0\nM30\n%");
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(logged("WARNING"), (std::vector<std::string>{
                                     "Compare of O1001 from \"MILL-A\" failed: the reception could not be read back"}));
    // Stops the test here if there is no event, as the index count - 1 would be -1.
    ASSERT_GT(line_event_count(), 0);
    EXPECT_NE(std::string(line_event_text(int16_t(line_event_count() - 1)))
                  .find("compare of O1001 failed: reception unreadable"),
              std::string::npos)
        << line_event_text(int16_t(line_event_count() - 1));
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 1u);
    // The two fields are independent: the transfer itself finished, only the compare failed.
    EXPECT_EQ(records[0][14] + " " + records[0][15], "failed finished");
    // A failed compare does not fall back to storing: neither the program nor the temporary file
    // stays behind.
    EXPECT_FALSE(file_exists("received/nc1/o1001.nc"));
    EXPECT_FALSE(file_exists("received/nc1/receive.tmp"));
}

TEST_F(CompareStationTest, on_an_nc_that_does_not_listen_ctrl_e_c_types_c_as_before) {
    std::string field;
    // KEY_DOWN moves from MILL-A to MILL-B, the NC without RECEIVE, before its part screen is
    // opened.
    for (int k : std::vector<int>{KEY_DOWN, KEY_ENTER, KEY_PREFIX, 'c'}) test_host_type_key(k);
    // Runs at its place in the key script, so the screen is taken after the c and before Esc
    // leaves it.
    test_host_script([&] { field = test_host_screen(); });
    for (int k : std::vector<int>{KEY_ESC, KEY_PREFIX, KEY_F4}) test_host_type_key(k);
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_NE(field.find("Part Number:│C"), std::string::npos) << field;
    for (const std::string& line : logged("STATUS")) EXPECT_EQ(line.find("Compare"), std::string::npos) << line;
}

TEST_F(CompareStationTest, a_reception_held_by_xoff_or_cut_by_a_lost_line_is_audited_as_such) {
    std::string longer = "%\nO3001 (LONG)\n";
    // The whole program comes to 30410 bytes, almost 32 s at 960 bytes a second. That leaves it
    // well under way both at the stall and at the hang-up, and still lets it finish within the 60
    // s wait.
    for (int i = 0; i < 1500; ++i) longer += "G1 X" + std::to_string(i) + ".0 Y2.5 F300\n";
    longer += "M30\n%";
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "line lost" : "held by XOFF");
        // Gives each pass a fresh station folder and audit file, so one record is expected both
        // times. The pair is in this order because the framework has already run SetUp before the
        // body and runs TearDown once more after it.
        TearDown();
        SetUp();
        test_host_wait_ms(60000);
        for (int k : std::vector<int>{KEY_PREFIX, KEY_F4}) test_host_type_key(k);
        punch_at(500, longer);
        // Read after SetUp, which attaches a new NC; a pointer taken before the loop would belong
        // to the previous setup.
        TestNc* nc = nc_;
        // The disk stalls while the NC punches: the station holds it by XOFF.
        if (lost) test_host_at(10000, [nc] { test_nc_hang_up(nc); });
        else test_host_at(1500, [] { test_disk_fault.stall_ms = 5000; });
        EXPECT_EQ(run_main_cycle(), 0);

        const auto records = audit_records();
        ASSERT_EQ(records.size(), 1u);
        const std::vector<std::string>& f = records[0];
        EXPECT_EQ(f[9], sha256_of(f[7]));  // what was stored or kept apart
        if (lost) {
            EXPECT_EQ(f[15], "line lost");
            // Hung up 9.5 s after the punch began, the NC has sent about 9100 bytes at most, so
            // the count must fall short of the full length.
            EXPECT_LT(std::stol(f[10]), long(longer.size()));
        } else {
            EXPECT_EQ(f[15], "finished");
            EXPECT_EQ(f[10], std::to_string(longer.size()));
            // Filling the ring to its mark takes about 2.1 s, less than the 5 s stall, so at least
            // one XOFF must go out. Some 2.9 s of the stall remain after it, which is why the held
            // time is expected to reach 2500 ms.
            EXPECT_GE(std::stoi(f[11]), 1);
            // From the XOFF, once 2048 bytes at 960 a second filled the ring
            // to its mark, to the end of the 5 s write.
            EXPECT_GE(std::stoi(f[12]), 2500);
        }
    }
}

}  // namespace
