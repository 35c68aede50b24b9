// The built-in listing DIR /ON /B /S spec > file: order, recursion, case,
// relative and absolute specs, the drive prefix, and names that a shell
// would have taken for commands.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pc/pc.h"
#include "test_support.h"

namespace {

using DirListingTest = StationDirTest;

std::string listing(const char* spec) {
    EXPECT_EQ(pc_dir_listing(spec, "out.lst"), 0);
    return read_file("out.lst");
}

TEST_F(DirListingTest, lists_matches_by_name_then_walks_subdirectories) {
    write_file("progs/b.nc", "");
    write_file("progs/A.NC", "");
    write_file("progs/c.txt", "");
    write_file("progs/sub/p1.nc", "");
    write_file("progs/sub/deeper/p3.Nc", "");
    write_file("progs/Sub2.NC/x.nc", "");  // a directory that matches is listed too
    write_file("progs/a0/p0.txt", "");
    // Each directory's own matches first, then its subdirectories in name
    // order; every line is C: and the path as formed from SPEC, CR LF.
    EXPECT_EQ(listing("progs/*.nc"),
              "C:progs/A.NC\r\n"
              "C:progs/b.nc\r\n"
              "C:progs/Sub2.NC\r\n"
              "C:progs/sub/p1.nc\r\n"
              "C:progs/sub/deeper/p3.Nc\r\n"
              "C:progs/Sub2.NC/x.nc\r\n");
}

TEST_F(DirListingTest, backslash_spec_keeps_its_separator) {
    write_file("progs/sub/p1.nc", "");
    write_file("progs/p0.nc", "");
    EXPECT_EQ(listing("progs\\*.NC"), "C:progs\\p0.nc\r\nC:progs\\sub\\p1.nc\r\n");
}

TEST_F(DirListingTest, absolute_and_working_directory_specs) {
    write_file("progs/p0.nc", "");
    write_file("top.nc", "");
    std::string abs = dir_.string() + "/progs/*.nc";
    EXPECT_EQ(listing(abs.c_str()), "C:" + dir_.string() + "/progs/p0.nc\r\n");
    // No directory part: the working directory, paths relative to it.
    EXPECT_EQ(listing("*.nc"), "C:top.nc\r\nC:progs/p0.nc\r\n");
    // A spec ending in a separator lists everything below it.
    EXPECT_EQ(listing("progs/"), "C:progs/p0.nc\r\n");
}

TEST_F(DirListingTest, name_order_and_patterns) {
    for (const char* n : {"b", "A", "a", "_x", "10", "9", "a.b.c", "abc.nc", "ab.nc", "ABCD.nc"})
        write_file(std::string("d/") + n, "");
    // Letters compare as upper case, other bytes as they are; equal up to
    // case, the raw bytes decide.
    EXPECT_EQ(listing("d/*"),
              "C:d/10\r\nC:d/9\r\nC:d/A\r\nC:d/a\r\nC:d/a.b.c\r\nC:d/ab.nc\r\nC:d/abc.nc\r\nC:d/ABCD.nc\r\n"
              "C:d/b\r\nC:d/_x\r\n");
    struct Case {
        const char* pattern;
        const char* listed;
    } cases[] = {
        {"d/a??.NC", "C:d/abc.nc\r\n"},
        {"d/?", "C:d/9\r\nC:d/A\r\nC:d/a\r\nC:d/b\r\n"},
        {"d/*.*", "C:d/10\r\nC:d/9\r\nC:d/A\r\nC:d/a\r\nC:d/a.b.c\r\nC:d/ab.nc\r\nC:d/abc.nc\r\nC:d/ABCD.nc\r\n"
                  "C:d/b\r\nC:d/_x\r\n"},
        {"d/a*.*", "C:d/A\r\nC:d/a\r\nC:d/a.b.c\r\nC:d/ab.nc\r\nC:d/abc.nc\r\nC:d/ABCD.nc\r\n"},
        {"d/*.c", "C:d/a.b.c\r\n"},
        {"d/ab.nc", "C:d/ab.nc\r\n"},
        {"d/zz*", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(listing(c.pattern), c.listed);
    }
}

TEST_F(DirListingTest, missing_directory_writes_an_empty_listing) {
    write_file("out.lst", "old content");
    EXPECT_EQ(pc_dir_listing("nowhere/*.nc", "out.lst"), 0);
    EXPECT_TRUE(file_exists("out.lst"));
    EXPECT_EQ(read_file("out.lst"), "");
    // The directory part is literal: a '*' in it is no pattern.
    write_file("pro1/p.nc", "");
    EXPECT_EQ(listing("pro*/p.nc"), "");
}

TEST_F(DirListingTest, odd_names_are_plain_names) {
    const char* names[] = {"a b.nc", "it's.nc", "q\"uote.nc", "x;touch pwned1;.nc", "$(touch pwned2).nc",
                           "`touch pwned3`.nc", "a&b|c>d.nc"};
    for (const char* n : names) write_file(std::string("odd dir/") + n, "");
    write_file("odd dir/.hidden.nc", "");     // hidden, as DOS never showed it
    write_file("odd dir/new\nline.nc", "");  // could not be one line of the listing
    write_file("odd dir/back\\slash.nc", ""); // would name another file through DOS
    EXPECT_EQ(listing("odd dir/*.nc"),
              "C:odd dir/$(touch pwned2).nc\r\n"
              "C:odd dir/a b.nc\r\n"
              "C:odd dir/a&b|c>d.nc\r\n"
              "C:odd dir/it's.nc\r\n"
              "C:odd dir/q\"uote.nc\r\n"
              "C:odd dir/x;touch pwned1;.nc\r\n"
              "C:odd dir/`touch pwned3`.nc\r\n");
    // The same through the command interpreter, the way the scan asks.
    EXPECT_EQ(pc_run_command("DIR /ON /B /S odd dir/*;*.nc > temp.tmp"), 0);
    EXPECT_EQ(read_file("temp.tmp"), "C:odd dir/x;touch pwned1;.nc\r\n");
    for (const char* p : {"pwned1", "pwned2", "pwned3", "odd dir/pwned1", "odd dir/pwned2", "odd dir/pwned3"})
        EXPECT_FALSE(file_exists(p)) << p;
}

TEST_F(DirListingTest, link_back_up_the_tree_is_not_walked_twice) {
    write_file("progs/sub/p.nc", "");
    ASSERT_EQ(symlink("..", "progs/sub/up"), 0);
    ASSERT_EQ(symlink("../sub", "progs/sub/again"), 0);
    EXPECT_EQ(listing("progs/*.nc"), "C:progs/sub/p.nc\r\n");
}

TEST_F(DirListingTest, unwritable_output_is_reported) {
    write_file("progs/p.nc", "");
    EXPECT_EQ(pc_dir_listing("progs/*.nc", "no such dir/out.lst"), -1);
}

}  // namespace
