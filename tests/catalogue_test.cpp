// The part library: the path scan into parts.ini, the catalogue in memory and
// the per-NC part list, with the messages and exit codes of every failure.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/console.h"
#include "cue_trace.h"
#include "log/event_log.h"
#include "station/station.h"
#include "test_support.h"

namespace {

// Gives each test the same starting state, because the catalogue, the per-NC list, the settings
// and the display width are globals that outlive a test. Tests write paths.ini and program files.
// The scan turns them into parts.ini, the load reads that into part_catalogue, and
// build_nc_part_list picks from it the entries the current NC accepts. Stops are caught with
// exit_code_of, and messages are then read back from log.txt.
class CatalogueTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        settings = Settings{}; hand_over_settings();
        settings.rebuild = 1;
        // Level 0 lets DEBUG2 events into the log, which the scan tests compare line by line.
        settings.errlevel = 0; hand_over_settings();
        settings.sound = 1; hand_over_settings();
        console_reset();
        free_part_catalogue();
        free_nc_part_list();
        // Loads only ever raise this value, so without the reset a test that loaded a wide name
        // would change what the next one sees.
        widest_part_name = 15;
        current_nc = 0;
        rebuild_notice = STARTUP_REBUILD_NOTICE;
    }
    void TearDown() override {
        // The list's entries point at the catalogue's texts, so the list goes first and is never
        // left pointing at freed memory.
        free_nc_part_list();
        free_part_catalogue();
        StationDirTest::TearDown();
    }
};

// The log's events as "LEVEL: text", without the time stamps.
std::vector<std::string> logged() {
    std::vector<std::string> events;
    std::string log = read_file("log.txt");
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find("\r\n", at);
        // A last line without a line end still counts as an event: end becomes the log's size, and
        // the step of 2 below then carries at past it and ends the loop.
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        // The time stamp takes the first 16 characters. A line of 16 or fewer has no text after a
        // stamp and is kept whole, so a malformed line shows up in a failed comparison instead of
        // vanishing.
        events.push_back(line.size() > 16 ? line.substr(16) : line);
        at = end + 2;
    }
    return events;
}

std::vector<std::string> logged_at(const char* level) {
    std::vector<std::string> out;
    // The colon belongs to the prefix so that one level's name cannot match a longer one: "DEBUG:
    // " does not match an event that starts with "DEBUG2: ".
    std::string prefix = std::string(level) + ": ";
    for (const auto& e : logged())
        if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    return out;
}

// Copies the texts, so the result can be compared by value and stays valid after the catalogue is
// freed. An entry holds the mask, a separator and the name without the leading colon of parts.ini,
// as in "1:BRACKET".
std::vector<std::string> catalogue_texts() {
    std::vector<std::string> out;
    for (int i = 0; i < part_catalogue.count; ++i) out.push_back(part_catalogue.entries[i]);
    return out;
}

// Reads through pointers into the catalogue, so call it only while the catalogue that the list was
// built from is still loaded.
std::vector<std::string> list_texts() {
    std::vector<std::string> out;
    for (int i = 0; i < nc_part_list.count; ++i) out.push_back(nc_part_list.entries[i]);
    return out;
}

// Has both the '%' line and the 'O' line, so scanning it gives no format warning. The scan ends a
// name at the first ')', so a name that contains one comes back shortened.
std::string program(const char* name) { return std::string("%\nO1001 (") + name + ")\nG0 X0\nM30\n%\n"; }

// ------------------------------------------------------------------ scan

TEST_F(CatalogueTest, scan_writes_one_entry_per_listed_file_in_path_list_order) {
    // The list mixes a comment, a blank line, leading blanks, a backslash path and a capital
    // extension. Within one path line the files come out sorted, a.nc before b.nc although b.nc is
    // written first, and subdirectories are searched too. The backslash of the spec is kept in the
    // written path, while *.NC still finds z.nc.
    write_file("paths.ini", "# workshop\r\n:3:progs/*.nc\r\n\r\n  :F:other\\*.NC # mill\r\n");
    write_file("progs/b.nc", program("BRACKET-B"));
    write_file("progs/a.nc", program("BRACKET-A"));
    write_file("progs/sub/c.nc", program("COVER"));
    write_file("other/z.nc", program("ZED"));
    // Neither line of this leftover may reach parts.ini, so the scan has to start its scratch file
    // afresh instead of appending to it.
    write_file("parts.new", ":1:STALE\nleft by a scan that died\n");
    EXPECT_EQ(scan_part_paths(), 1);
    EXPECT_EQ(read_file("parts.ini"),
              ":3:BRACKET-A\r\nprogs/a.nc\r\n"
              ":3:BRACKET-B\r\nprogs/b.nc\r\n"
              ":3:COVER\r\nprogs/sub/c.nc\r\n"
              ":F:ZED\r\nother\\z.nc\r\n");
    EXPECT_FALSE(file_exists("temp.tmp"));
    EXPECT_FALSE(file_exists("parts.new"));
    // The first number counts the files of this path line and the second is the running total: 3
    // of 3, then 1 of 4. The blank before the '#' comment stays part of the logged spec.
    EXPECT_EQ(logged_at("DEBUG2"), (std::vector<std::string>{"   3/   3 parts loaded from path:3:progs/*.nc",
                                                             "   1/   4 parts loaded from path:F:other\\*.NC ",
                                                             "4 total parts loaded."}));
    EXPECT_TRUE(logged_at("WARNING").empty());
}

TEST_F(CatalogueTest, counter_format_for_5_and_7_files) {
    write_file("paths.ini", ":1:a/*.nc\n:2:b/*.nc");  // no final line end
    for (int i = 0; i < 5; ++i) write_file("a/p" + std::to_string(i) + ".nc", program("A"));
    for (int i = 0; i < 7; ++i) write_file("b/p" + std::to_string(i) + ".nc", program("B"));
    scan_part_paths();
    EXPECT_EQ(logged_at("DEBUG2"), (std::vector<std::string>{"   5/   5 parts loaded from path:1:a/*.nc",
                                                             "   7/  12 parts loaded from path:2:b/*.nc",
                                                             "12 total parts loaded."}));
}

TEST_F(CatalogueTest, part_name_is_taken_from_the_o_line) {
    // The name runs from the first '(' to the next ')', or to the line end if none follows.
    // "(A(B)C)" therefore gives "A(B", and a line without '(' gives an empty name. Blanks inside
    // the parentheses are kept, and '#' starts no comment in a program file.
    struct Case {
        const char* o_line;
        const char* name;
    } cases[] = {
        {"O1001 (BRACKET)", "BRACKET"}, {"O1001 (BRACKET", "BRACKET"}, {"O1001 ()", ""},
        {"O1001", ""},                  {"O1001 (A) (B)", "A"},        {"O1001 (A(B)C)", "A(B"},
        {"O1001 ( A  B )", " A  B "},   {"O1001 (A#B)", "A#B"},        {"   O1001 (X)", "X"},
    };
    std::string expected;
    int i = 0;
    for (const auto& c : cases) {
        // Files are named a.nc to i.nc in the order of the table, so the sorted scan writes them
        // in the order in which expected is built.
        std::string file = "p/" + std::string(1, char('a' + i++)) + ".nc";
        write_file(file, std::string("%\n") + c.o_line + "\n");
        expected += std::string(":1:") + c.name + "\r\n" + file + "\r\n";
    }
    write_file("paths.ini", ":1:p/*.nc\n");
    scan_part_paths();
    EXPECT_EQ(read_file("parts.ini"), expected);
    EXPECT_TRUE(logged_at("WARNING").empty());
}

TEST_F(CatalogueTest, header_problems_warn_and_the_entry_is_written) {
    // The first line that is not blank is checked for '%' and the second for 'O'. Each check only
    // warns, so "N10 (TEST)" still supplies the name TEST, and the lower-case "o3" warns yet gives
    // LOWER.
    write_file("p/a.nc", "G0\nN10 (TEST)\n");
    write_file("p/b.nc", "");
    // The explicit length is needed because the text contains a zero byte; built from the bare
    // literal, the file would stop after three bytes.
    write_file("p/c.nc", std::string("\x01\x02\xff\0\x1aO1 (HIDDEN)", 15));
    write_file("p/d.nc", "\n\n   %\n\n  O2 (LAST)");  // blank lines, no final line end
    write_file("p/e.nc", "%\r\no3 (LOWER)\r\n");
    write_file("paths.ini", ":2:p/*.nc\n");
    EXPECT_EQ(scan_part_paths(), 1);
    EXPECT_EQ(logged_at("WARNING"), (std::vector<std::string>{
                                        "Program format error '%' C:p/a.nc",
                                        "Program format error 'O' C:p/a.nc",
                                        "Program format error '%' C:p/b.nc",
                                        "Program format error 'O' C:p/b.nc",
                                        "Program format error '%' C:p/c.nc",
                                        "Program format error 'O' C:p/c.nc",
                                        "Program format error 'O' C:p/e.nc",
                                    }));
    EXPECT_EQ(read_file("parts.ini"),
              ":2:TEST\r\np/a.nc\r\n:2:\r\np/b.nc\r\n:2:\r\np/c.nc\r\n:2:LAST\r\np/d.nc\r\n:2:LOWER\r\np/e.nc\r\n");
}

TEST_F(CatalogueTest, any_mask_character_is_copied_and_comments_end_the_spec) {
    write_file("p/a.nc", program("A"));
    // The mask is copied without a check, so 'x' reaches parts.ini. The character after the mask
    // is skipped whatever it is: ":3-p" is written back as ":3:". A file matched by three path
    // lines gets three entries.
    write_file("paths.ini", ":F:p/*.nc#all of them\n:x:p/*.nc\n:3-p/*.nc\n");
    scan_part_paths();
    EXPECT_EQ(read_file("parts.ini"), ":F:A\r\np/a.nc\r\n:x:A\r\np/a.nc\r\n:3:A\r\np/a.nc\r\n");
}

TEST_F(CatalogueTest, long_paths_and_specs) {
    // A 102-character spec, as long as the DOS command could take.
    std::string dir(97, 'd');
    write_file(dir + "/a.nc", program("A"));
    std::string spec = dir + "/*.nc";
    ASSERT_EQ(spec.size(), 102u);
    // Program paths of 63 and 64 characters: both are written, the longer
    // one with a warning, as a transfer cannot hold it.
    std::string p63 = "q/" + std::string(58, 'x') + ".nc";
    // The directory takes 2 characters and the extension 3, so 58 fill characters give 63 and 59
    // give 64, one on each side of the limit.
    std::string p64 = "q/" + std::string(59, 'y') + ".nc";
    ASSERT_EQ(p63.size(), 63u);
    write_file(p63, program("P63"));
    write_file(p64, program("P64"));
    // Deeper than a 127-character line: still one entry with the whole path.
    std::string deep = "r/" + std::string(100, 'r') + "/" + std::string(100, 's') + "/deep.nc";
    write_file(deep, program("DEEP"));
    write_file("paths.ini", ":1:" + spec + "\n:2:q/*.nc\n:3:r/*.nc\n");
    EXPECT_EQ(scan_part_paths(), 1);
    EXPECT_EQ(read_file("parts.ini"), ":1:A\r\n" + dir + "/a.nc\r\n:2:P63\r\n" + p63 + "\r\n:2:P64\r\n" + p64 +
                                          "\r\n:3:DEEP\r\n" + deep + "\r\n");
    EXPECT_EQ(logged_at("WARNING"), (std::vector<std::string>{"Program path too long (>63): " + dir + "/a.nc",
                                                              "Program path too long (>63): " + p64,
                                                              "Program path too long (>63): " + deep}));
}

TEST_F(CatalogueTest, scanned_name_lengths_meet_the_load_limit) {
    // The scan and the load have different limits: the scan writes a 61-character name without
    // complaint, and the load then stops on it. Such a catalogue stays on disk after the stop.
    struct Case {
        size_t length;
        const char* fatal;  // the load's stop, or null when it loads
    } cases[] = {{0, nullptr}, {60, nullptr}, {61, "Part name too long (>60): "}, {200, "Part name too long (>60): "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // With parts.ini gone the load has to scan again, so each case goes through both steps.
        // Removing the log keeps an earlier case's FATAL event out of the comparison.
        for (const char* f : {"parts.ini", "log.txt"}) std::filesystem::remove(f);
        free_part_catalogue();
        std::string name(c.length, 'N');
        write_file("p/a.nc", "%\nO1 (" + name + ")\n");
        write_file("paths.ini", ":1:p/*.nc\n");
        if (!c.fatal) {
            EXPECT_EQ(load_part_catalogue(), 1);
            EXPECT_EQ(catalogue_texts(), std::vector<std::string>{"1:" + name});
            continue;
        }
        EXPECT_EQ(exit_code_of([] { load_part_catalogue(); }), 1);
        // The scan writes names of any length its 127-character line holds.
        std::string written = name.substr(0, 127 - 4);
        EXPECT_EQ(read_file("parts.ini"), ":1:" + written + "\r\np/a.nc\r\n");
        EXPECT_EQ(logged_at("FATAL"), std::vector<std::string>{c.fatal + written});
    }
}

TEST_F(CatalogueTest, odd_file_names_are_catalogued_and_never_run) {
    // If one of these names were handed to a shell, a file called pwned would appear in the
    // station directory or beside the programs. The expected order has the backquote after x,
    // which fits letters compared as capitals: 'X' is 0x58 and the backquote 0x60, while 'a' is
    // 0x61.
    const char* names[] = {"a b.nc", "it's.nc", "x;touch pwned;.nc", "$(touch pwned).nc", "`touch pwned`.nc"};
    for (const char* n : names) write_file(std::string("my progs/") + n, program(n));
    write_file("paths.ini", ":1:my progs/*.nc\n");
    EXPECT_EQ(scan_part_paths(), 1);
    EXPECT_EQ(read_file("parts.ini"),
              ":1:$(touch pwned\r\nmy progs/$(touch pwned).nc\r\n"
              ":1:a b.nc\r\nmy progs/a b.nc\r\n"
              ":1:it's.nc\r\nmy progs/it's.nc\r\n"
              ":1:x;touch pwned;.nc\r\nmy progs/x;touch pwned;.nc\r\n"
              ":1:`touch pwned`.nc\r\nmy progs/`touch pwned`.nc\r\n");
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists("my progs/pwned"));
}

TEST_F(CatalogueTest, scan_failures_end_the_process_and_leave_no_catalogue) {
    struct Case {
        const char* what;
        std::string paths_ini;  // empty: no paths.ini at all
        const char* fatal;
    } cases[] = {
        {"no path list", "", "Couldn't open path list. (paths.ini)"},
        {"line without ':'", ":1:good/*.nc\n1:good/*.nc\n", "Format error in path file. (paths.ini)"},
        {"one character", ":1:good/*.nc\n:\n", "Format error in path file. (paths.ini)"},
        {"two characters", ":1\n", "Format error in path file. (paths.ini)"},
        {"three characters", ":1:\n", "Format error in path file. (paths.ini)"},
        // A 200-character line comes in two pieces; the second is no entry.
        {"200-character spec", ":1:good/" + std::string(192, 'x') + "\n", "Format error in path file. (paths.ini)"},
        {"pattern matching a directory", ":1:good/*.nc\n:2:good/*\n", "Unable to open input file: good/sub"},
        {"dangling link", ":1:bad/g*.nc\n", "Unable to open input file: bad/gone.nc"},
        {"named pipe", ":1:bad/p*.nc\n", "Unable to open input file: bad/pipe.nc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The tree is built anew for each case, as symlink and mkfifo fail when the name already
        // exists.
        std::filesystem::remove_all("good");
        std::filesystem::remove_all("bad");
        for (const char* f : {"paths.ini", "parts.ini", "log.txt"}) std::filesystem::remove(f);
        write_file("good/a.nc", program("A"));
        write_file("good/sub/b.txt", "");
        std::filesystem::create_directories("bad");
        ASSERT_EQ(symlink("nothing-here", "bad/gone.nc"), 0);
        // Opening a pipe for reading normally waits for a writer, and none ever comes here. A scan
        // that opened it like a plain file would hang instead of reporting the error.
        ASSERT_EQ(mkfifo("bad/pipe.nc", 0600), 0);
        if (!c.paths_ini.empty()) write_file("paths.ini", c.paths_ini);
        test_host_clear_tones();

        EXPECT_EQ(exit_code_of([] { scan_part_paths(); }), 1);
        EXPECT_EQ(logged_at("FATAL"), std::vector<std::string>{c.fatal});
        EXPECT_EQ(heard_cues(), "F");
        // Lines before the failure were scanned, but into the scratch file:
        // the next start scans again instead of loading half a catalogue.
        EXPECT_FALSE(file_exists("parts.ini"));
    }
}

TEST_F(CatalogueTest, more_than_32767_files_is_fatal_not_a_wrapped_count) {
    for (int i = 0; i < 100; ++i) write_file("p/f" + std::to_string(i) + ".nc", "%\nO1 (X)\n");
    std::string lines;
    // Listing 100 files 328 times passes the limit without creating 32,800 files. After 327 lines
    // the total is 32,700, so the 68th file of the last line is number 32,768, one more than a
    // signed 16-bit count can hold.
    for (int i = 0; i < 328; ++i) lines += ":1:p/*.nc\n";  // 32,800 listed files
    write_file("paths.ini", lines);
    settings.errlevel = FATAL; hand_over_settings();
    EXPECT_EQ(exit_code_of([] { scan_part_paths(); }), 1);
    EXPECT_STREQ(last_fatal_text, "Too many parts in list (>32767)");
    EXPECT_FALSE(file_exists("parts.ini"));
}

// ------------------------------------------------------------------ load

void load_from(const std::string& parts_ini) {
    write_file("parts.ini", parts_ini);
    // A failed ASSERT returns from this helper only, so the calling test carries on with whatever
    // was loaded.
    ASSERT_EQ(load_part_catalogue(), 1);
}

TEST_F(CatalogueTest, load_keeps_entry_texts_in_file_order) {
    // Only lines whose first character after blanks is ':' become entries; comments and program
    // paths are passed over. A '#' cuts the text but leaves the blank before it, hence "COVER ".
    // In "1ABC" the name starts at the third character whatever the second one is, which gives
    // "BC".
    load_from("# parts\r\n:1:BRACKET\r\n\\a.nc\r\n  :2:COVER # note\r\nb.nc\r\n:1ABC\r\nc.nc\r\n:1:\r\n");
    EXPECT_EQ(catalogue_texts(), (std::vector<std::string>{"1:BRACKET", "2:COVER ", "1ABC", "1:"}));
    EXPECT_STREQ(part_name_of(part_catalogue.entries[2]), "BC");
}

TEST_F(CatalogueTest, duplicates_warn_once_per_earlier_copy_and_are_kept) {
    // Each entry is compared with all those before it, mask included, so the same name under
    // another mask is no duplicate. In "three times" the second A finds one earlier copy and the
    // third finds two, three warnings in all. They come in the order of the later copies, hence Y
    // before X when interleaved.
    struct Case {
        const char* what;
        const char* file;
        std::vector<std::string> warnings;
        int16_t count;
    } cases[] = {
        {"twice", ":1:BRACKET\np\n:1:BRACKET\np\n", {"duplicate warning: BRACKET"}, 2},
        {"other mask", ":1:BRACKET\np\n:2:BRACKET\np\n", {}, 2},
        {"three times", ":1:A\n:2:B\n:1:A\n:1:A\n", {"duplicate warning: A", "duplicate warning: A", "duplicate warning: A"}, 4},
        {"comment cuts the name", ":1:AB#1\n:1:AB#2\n", {"duplicate warning: AB"}, 2},
        {"interleaved", ":1:X\n:1:Y\n:1:Y\n:1:X\n", {"duplicate warning: Y", "duplicate warning: X"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove("log.txt");
        test_host_clear_tones();
        free_part_catalogue();
        load_from(c.file);
        EXPECT_EQ(logged_at("WARNING"), c.warnings);
        EXPECT_EQ(heard_cues(), std::string(c.warnings.size(), 'W'));
        EXPECT_EQ(part_catalogue.count, c.count);
    }
}

TEST_F(CatalogueTest, entry_length_limits) {
    std::string n60(60, 'N'), n61(61, 'M');
    load_from(":1:" + n60 + "\n");
    EXPECT_EQ(part_catalogue.count, 1);
    EXPECT_EQ(widest_part_name, 60);
    free_part_catalogue();

    // A text of no or one character is too short for a mask and a separator. It stops the load
    // with the same message as a long name, with nothing after the colon. The valid ":1:A" in
    // front of the bad line shows that entries already read are released on the way out.
    struct Case {
        std::string file;
        std::string fatal;
    } cases[] = {
        {":1:A\n:1:" + n61 + "\n", "Part name too long (>60): " + n61},
        {":1:A\n:\n", "Part name too long (>60): "},
        {":1\n", "Part name too long (>60): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove("log.txt");
        test_host_clear_tones();
        write_file("parts.ini", c.file);
        EXPECT_EQ(exit_code_of([] { load_part_catalogue(); }), 1);
        EXPECT_EQ(logged_at("FATAL"), std::vector<std::string>{c.fatal});
        EXPECT_EQ(heard_cues(), "F");
        EXPECT_EQ(part_catalogue.count, 0);  // nothing left half-loaded
        EXPECT_EQ(part_catalogue.entries, nullptr);
    }
}

TEST_F(CatalogueTest, more_than_32767_entries_is_fatal) {
    std::string file;
    for (int i = 0; i < 32768; ++i) file += ":1:P\n";
    write_file("parts.ini", file);
    EXPECT_EQ(exit_code_of([] { load_part_catalogue(); }), 1);
    EXPECT_EQ(logged_at("FATAL"), std::vector<std::string>{"Too many parts in list (>32767)"});
    EXPECT_EQ(part_catalogue.count, 0);
}

TEST_F(CatalogueTest, file_without_entries_loads_as_empty_catalogue) {
    // The last line is a program path without a ':', so nothing here is an entry. The empty
    // catalogue has a null array, which sorting, list building and freeing must all accept;
    // sorting still returns 1, while an empty list returns 0.
    load_from("# nothing yet\n\nsome/path.nc\n");
    EXPECT_EQ(part_catalogue.count, 0);
    EXPECT_EQ(part_catalogue.entries, nullptr);
    EXPECT_EQ(sort_part_catalogue(), 1);
    EXPECT_EQ(build_nc_part_list(), 0);
    free_part_catalogue();
    EXPECT_EQ(part_catalogue.count, 0);
}

TEST_F(CatalogueTest, sort_orders_by_part_name_bytes_and_keeps_equal_names_in_file_order) {
    // Names compare byte by byte without the mask: "10" comes before "9", capitals before small
    // letters, and the byte 0xe9 after 'z', so bytes count as unsigned. The three entries named A
    // keep their file order 2, 3, 4, which needs a stable sort.
    load_from(":1:abc\n:1:ABD\n:1:A1\n:1:9\n:2:A\n:1:10\n:1:\xe9t\xe9\n:1:z\n:3:A\n:1:\n:4:A\n");
    EXPECT_EQ(sort_part_catalogue(), 1);
    EXPECT_EQ(catalogue_texts(), (std::vector<std::string>{"1:", "1:10", "1:9", "2:A", "3:A", "4:A", "1:A1",
                                                           "1:ABD", "1:abc", "1:z", "1:\xe9t\xe9"}));
}

TEST_F(CatalogueTest, widest_part_name_only_grows_across_loads) {
    // Both names are shorter than the starting width of 15, so it stays. The 22-character name
    // raises it, and neither freeing the catalogue nor loading a shorter name lowers it again.
    load_from(":1:SHORT\n:1:ALSO-SHORT\n");
    EXPECT_EQ(widest_part_name, 15);
    free_part_catalogue();
    load_from(":1:" + std::string(22, 'W') + "\n:1:A\n");
    EXPECT_EQ(widest_part_name, 22);
    free_part_catalogue();  // a restart
    load_from(":1:A\n");
    EXPECT_EQ(widest_part_name, 22);
}

TEST_F(CatalogueTest, missing_catalogue_is_rebuilt_when_rebuild_allows) {
    write_file("paths.ini", ":5:progs/*.nc\n");
    write_file("progs/b.nc", program("B"));
    write_file("progs/a.nc", program("A"));
    // The notice is a variable, so the screen can tell a rebuild at restart from one at startup.
    // The rebuild logs a warning but sounds no cue, unlike the duplicate warnings.
    rebuild_notice = RESTART_REBUILD_NOTICE;
    EXPECT_EQ(load_part_catalogue(), 1);
    EXPECT_NE(test_host_screen().find("Restart: Rebuilding Part list."), std::string::npos);
    EXPECT_EQ(logged_at("WARNING"), std::vector<std::string>{"Could not open part list, Rebuilding..."});
    EXPECT_EQ(heard_cues(), "");
    EXPECT_EQ(catalogue_texts(), (std::vector<std::string>{"5:A", "5:B"}));
    EXPECT_TRUE(file_exists("parts.ini"));
}

TEST_F(CatalogueTest, example_workshop_catalogue_is_rebuilt_when_missing) {
    std::filesystem::path shop = std::filesystem::path(VELDAR_SOURCE_DIR) / "examples/shop";
    if (!std::filesystem::exists(shop / "paths.ini")) GTEST_SKIP() << "no example workshop";
    std::filesystem::copy(shop, ".", std::filesystem::copy_options::recursive);
    // Removing the catalogue forces a scan of the example programs. The rebuild message must then
    // be the only warning, so a format error, an overlong path or a duplicate among the examples
    // fails this test.
    std::filesystem::remove("parts.ini");
    std::filesystem::remove("log.txt");
    EXPECT_EQ(load_part_catalogue(), 1);
    EXPECT_GT(part_catalogue.count, 0);
    // Every program of our own writing has its '%' and 'O' lines and a name.
    EXPECT_EQ(logged_at("WARNING"), std::vector<std::string>{"Could not open part list, Rebuilding..."});
    for (int i = 0; i < part_catalogue.count; ++i) EXPECT_STRNE(part_name_of(part_catalogue.entries[i]), "");
}

TEST_F(CatalogueTest, missing_catalogue_failures) {
    settings.rebuild = 0;
    EXPECT_EQ(exit_code_of([] { load_part_catalogue(); }), 1);
    EXPECT_EQ(logged_at("FATAL"), std::vector<std::string>{"Could not open part list."});
    EXPECT_EQ(heard_cues(), "F");

    // The scan cannot put its catalogue in place: a directory holds the name.
    std::filesystem::remove("log.txt");
    write_file("paths.ini", ":1:progs/*.nc\n");
    write_file("progs/a.nc", program("A"));
    // Writing a file below parts.ini turns that name into a directory, which a finished scan
    // cannot replace with its file.
    write_file("parts.ini/keep", "");
    EXPECT_EQ(exit_code_of([] { scan_part_paths(); }), 1);
    EXPECT_EQ(logged_at("FATAL"), std::vector<std::string>{"Unable to open output file: parts.ini"});
}

// ------------------------------------------------------------------ per-NC list

TEST_F(CatalogueTest, mask_table) {
    // The mask is one hexadecimal digit, with the lowest bit for NC1 and the highest for NC4: '5'
    // is 0101 and gives NC1 and NC3, 'A' is 1010 and gives NC2 and NC4. Small letters are refused.
    // '/', ':', '@' and 'G' are the direct neighbours of the two valid ranges, and '\xff' is
    // negative where char is signed.
    struct Case {
        char mask;
        const char* ncs;  // which of NC1..NC4 accept it
    } cases[] = {{'0', "----"}, {'F', "1234"}, {'5', "1-3-"}, {'A', "-2-4"}, {'8', "---4"}, {'1', "1---"},
                 {'9', "1--4"}, {'a', "----"}, {'f', "----"}, {'G', "----"}, {' ', "----"}, {':', "----"},
                 {'@', "----"}, {'/', "----"}, {'\xff', "----"}};
    for (const auto& c : cases) {
        std::string got;
        for (int16_t nc = 0; nc < 4; ++nc) {
            current_nc = nc;
            got += nc_accepts_part(c.mask) ? char('1' + nc) : '-';
        }
        EXPECT_EQ(got, c.ncs) << "mask '" << c.mask << "'";
    }
    // One past the last NC: even the mask that admits all four must be refused.
    current_nc = 4;
    EXPECT_EQ(nc_accepts_part('F'), 0);
}

TEST_F(CatalogueTest, per_nc_list_keeps_catalogue_order) {
    // Sorted, this gives A, B under mask 3, B under mask 2, C, D, E, Z. NC1 takes F, 3 and 1 from
    // it; NC3 gets only F, because 3 covers just NC1 and NC2. Masks 'a' and 'G' are accepted by no
    // NC, so C and E appear in none of the lists.
    load_from(":1:D\n:3:B\n:F:A\n:a:C\n:2:B\n:G:E\n:8:Z\n");
    sort_part_catalogue();
    struct Case {
        int16_t nc;
        int16_t result;
        std::vector<std::string> list;
    } cases[] = {
        {0, 1, {"F:A", "3:B", "1:D"}},
        {1, 1, {"F:A", "3:B", "2:B"}},
        {2, 1, {"F:A"}},
        {3, 1, {"F:A", "8:Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nc);
        current_nc = c.nc;
        EXPECT_EQ(build_nc_part_list(), c.result);
        EXPECT_EQ(list_texts(), c.list);
        EXPECT_EQ(build_nc_part_list(), c.result);  // the first array is released
        EXPECT_EQ(list_texts(), c.list);
        // The list refers to the catalogue's own texts.
        for (int i = 0; i < nc_part_list.count; ++i) {
            bool found = false;
            // This compares addresses, not characters, so a copy with the same text would not
            // pass.
            for (int j = 0; j < part_catalogue.count; ++j) found |= nc_part_list.entries[i] == part_catalogue.entries[j];
            EXPECT_TRUE(found);
        }
    }
    // From here the list's entries point at freed texts until the next build replaces them, so
    // nothing may read the list in between.
    free_part_catalogue();
    load_from(":2:ONLY-NC2\n");
    current_nc = 0;
    // No match returns 0 and also clears what the previous NC had, leaving a zero count and a null
    // array instead of the old list.
    EXPECT_EQ(build_nc_part_list(), 0);
    EXPECT_EQ(nc_part_list.count, 0);
    EXPECT_EQ(nc_part_list.entries, nullptr);
}

}  // namespace
