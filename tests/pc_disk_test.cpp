// The PC's file services by handle: DOS's meaning (create new, rename that
// never replaces, commit, make folder) on the host's disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pc/pc.h"
#include "test_support.h"

namespace {

using PcDiskTest = StationDirTest;

// One handle goes through create, positioned writes, read back, cut, commit and close, and then
// the name it left behind is tried again. A failure comes back from the call itself as a negated
// errno value, so a usable handle is 0 or above.
TEST_F(PcDiskTest, create_new_fails_on_a_name_that_exists_and_never_writes_through_a_link) {
    int h = pc_create_new("a.nc");
    ASSERT_GE(h, 0);
    // Bytes go out untranslated, so CR LF counts as two of the seven. The Y at offset 3 then lands
    // on the X, and the cut to 5 bytes leaves "G0 Y1" without its line end.
    EXPECT_EQ(pc_write_at(h, 0, "G0 X1\r\n", 7), 7);
    EXPECT_EQ(pc_write_at(h, 3, "Y", 1), 1);  // at its offset, over what was there
    char back[8] = {};
    EXPECT_EQ(pc_read_at(h, 0, back, sizeof back), 7);
    EXPECT_EQ(std::string(back, 7), "G0 Y1\r\n");
    EXPECT_EQ(pc_set_size(h, 5), 0);
    EXPECT_EQ(pc_commit(h), 0);
    EXPECT_EQ(pc_close(h), 0);
    EXPECT_EQ(read_file("a.nc"), "G0 Y1");

    EXPECT_EQ(pc_create_new("a.nc"), -EEXIST);
    EXPECT_EQ(read_file("a.nc"), "G0 Y1");
    // The link dangles: its target does not exist. A create that followed it would succeed and
    // make elsewhere.nc, so the missing target is checked as well as the answer.
    ASSERT_EQ(symlink("elsewhere.nc", "l.nc"), 0);
    EXPECT_EQ(pc_create_new("l.nc"), -EEXIST);
    EXPECT_FALSE(file_exists("elsewhere.nc"));
    // The backslashes must count as folder separators. Taken literally they would be part of one
    // odd file name, and the create would succeed instead of missing its folder.
    EXPECT_EQ(pc_create_new("no\\such\\folder.nc"), -ENOENT);
}

TEST_F(PcDiskTest, rename_never_replaces_a_file_and_replace_does_in_one_step) {
    write_file("progs/new.tmp", "new");
    write_file("progs/o1.nc", "old");
    EXPECT_EQ(pc_rename("progs\\new.tmp", "progs\\o1.nc"), -EEXIST);
    EXPECT_EQ(read_file("progs/o1.nc"), "old");
    EXPECT_EQ(read_file("progs/new.tmp"), "new");

    EXPECT_EQ(pc_rename("progs/new.tmp", "progs/o2.nc"), 0);
    EXPECT_FALSE(file_exists("progs/new.tmp"));
    EXPECT_EQ(read_file("progs/o2.nc"), "new");
    EXPECT_EQ(pc_rename("progs/gone.tmp", "progs/o3.nc"), -ENOENT);

    // A second name of the newest, then the one replacing rename over it.
    EXPECT_EQ(pc_link("progs/o1.nc", "progs/o1.001"), 0);
    // o2.nc still holds "new" from the rename above, so a second name is refused where a file
    // already stands.
    EXPECT_EQ(pc_link("progs/o1.nc", "progs/o2.nc"), -EEXIST);
    PcFileInfo newest{}, kept{};
    ASSERT_EQ(pc_file_info("progs/o1.nc", false, &newest), 0);
    ASSERT_EQ(pc_file_info("progs/o1.001", false, &kept), 0);
    // Equal node and device mean two names for one file, not a copy. That is why o1.001 still
    // reads "old" after the replace puts o2.nc in the place of o1.nc.
    EXPECT_TRUE(newest.node == kept.node && newest.device == kept.device);
    EXPECT_EQ(pc_replace("progs/o2.nc", "progs/o1.nc"), 0);
    EXPECT_EQ(read_file("progs/o1.nc"), "new");
    EXPECT_EQ(read_file("progs/o1.001"), "old");
    EXPECT_FALSE(file_exists("progs/o2.nc"));

    EXPECT_EQ(pc_remove("progs/o1.001"), 0);
    EXPECT_EQ(pc_remove("progs/o1.001"), -ENOENT);
}

TEST_F(PcDiskTest, what_a_name_holds_and_what_opens_for_reading) {
    write_file("file.nc", "%\n");
    // The modes are set outright so that the umask cannot decide what others_may_read reports
    // further down.
    chmod("file.nc", 0600);
    write_file("shared.nc", "%\n");
    chmod("shared.nc", 0644);
    ASSERT_EQ(pc_make_folder("nc1"), 0);
    EXPECT_EQ(pc_make_folder("nc1"), -EEXIST);
    EXPECT_EQ(pc_make_folder("file.nc"), -EEXIST);
    ASSERT_EQ(symlink("file.nc", "link.nc"), 0);
    // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo("pipe.nc", 0600), 0);

    struct Case {
        const char* name;
        bool follow;
        int answer;
        int16_t kind;
    };
    const Case cases[] = {
        {"file.nc", false, 0, PC_KIND_FILE},   {"nc1", false, 0, PC_KIND_FOLDER},
        {"link.nc", false, 0, PC_KIND_LINK},   {"link.nc", true, 0, PC_KIND_FILE},
        {"pipe.nc", false, 0, PC_KIND_OTHER},  {"missing.nc", false, -ENOENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
        PcFileInfo info{};
        EXPECT_EQ(pc_file_info(c.name, c.follow, &info), c.answer);
        // kind means something only when the call succeeds; the 0 in the missing.nc row is never
        // compared.
        if (c.answer == 0) {
            EXPECT_EQ(info.kind, c.kind);
        }
    }
    // A name longer than the host can hold is refused, never cut to another.
    PcFileInfo info{};
    EXPECT_EQ(pc_file_info((std::string(5000, 'x') + "/../file.nc").c_str(), false, &info), -ENAMETOOLONG);

    // A FIFO or a folder is refused at once, with the reason in words.
    for (const char* not_a_file : {"pipe.nc", "nc1"}) {
        const int h = pc_open_existing(not_a_file);
        EXPECT_EQ(h, PC_NOT_A_FILE) << not_a_file;
        EXPECT_STREQ(pc_disk_error(h), "not a regular file");
    }
    // An ordinary errno answer is worded as strerror words it, while PC_NOT_A_FILE has a text of
    // its own.
    EXPECT_STREQ(pc_disk_error(pc_open_existing("missing.nc")), std::strerror(ENOENT));
    for (const char* name : {"file.nc", "shared.nc"}) {
        const int h = pc_open_existing(name);
        ASSERT_GE(h, 0) << name;
        ASSERT_EQ(pc_handle_info(h, &info), 0);
        EXPECT_EQ(info.others_may_read, std::string(name) == "shared.nc") << name;
        EXPECT_EQ(info.size, 2);
        char buf[4];
        EXPECT_EQ(pc_read_at(h, 0, buf, sizeof buf), 2);  // fewer only at the end
        EXPECT_EQ(pc_read_at(h, 2, buf, sizeof buf), 0);
        EXPECT_EQ(pc_close(h), 0);
    }
}

TEST_F(PcDiskTest, a_host_without_a_disk_says_so_to_every_service) {
    pc_install_host(nullptr);
    PcFileInfo info{};
    // pc_write_at answers with a count, so its reason travels in errno. It is cleared first and
    // saved straight after, before the next calls can change it.
    errno = 0;
    const int written = pc_write_at(3, 0, "x", 1);
    const int write_errno = errno;
    const int answers[] = {pc_create_new("a.nc"), pc_open_existing("a.nc"), pc_rename("a", "b"), pc_replace("a", "b"),
                           pc_link("a", "b"),     pc_remove("a"),          pc_make_folder("d"),  pc_file_info("a", false, &info),
                           pc_commit(3),          pc_close(3)};
    // The test host returns before anything is checked, and no ASSERT stands in between, so a
    // failure here cannot leave later tests without a host.
    test_host_install();
    EXPECT_EQ(written, 0);
    EXPECT_EQ(write_errno, ENOSYS);
    for (int a : answers) EXPECT_EQ(a, -ENOSYS);
    EXPECT_FALSE(file_exists("a.nc"));
    EXPECT_FALSE(file_exists("d"));
}

}  // namespace
