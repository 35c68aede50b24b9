// The station in a hostile environment, on the real file system: a full
// disk at start-up, FIFOs under the station's file names, a folder it
// cannot read, CR-only line ends, links and mounts under a mask, a program
// file cut or rewritten while it goes out. Each runs the real main cycle (or
// the scan it starts with) on the test host in a scratch folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "test_support.h"

namespace {

const char ONE_NC[] = "NC1NAME=MILL\r\nNC1COMM=2\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n";
const char PROGRAM[] = "%\r\nO1001 (BRACKET)\r\nG1 X1.0\r\nM30\r\n%\r\n";

bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l == text) return true;
    return false;
}

bool shows(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }

class EnvironmentTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        // A station that waits for ever fails here instead of hanging the run.
        alarm(120);
    }
    void TearDown() override {
        alarm(0);
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        StationDirTest::TearDown();
    }
    // The station's own files for one NC and one part.
    void workshop() {
        write_file("veldar.ini", ONE_NC);
        write_file("paths.ini", ":1:progs\\*.nc\r\n");
        write_file("progs/bracket.nc", PROGRAM);
    }
    // Back to program start, for the next case in a folder of its own.
    void fresh_station(const std::string& folder) {
        std::filesystem::current_path(dir_);
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(dir_ / folder);
        test_host_install();
        reset_station_state();
        free_nc_part_list();
        free_part_catalogue();
    }
    // The main cycle's exit code; the FATAL text of a stop in *fatal.
    int run(std::string* fatal = nullptr) {
        try {
            return run_main_cycle();
        } catch (const ProcessExit& e) {
            if (fatal) *fatal = e.fatal_text;
            return e.code;
        }
    }
    void quit() {
        test_host_type_key(KEY_PREFIX);
        test_host_type_key(KEY_F4);
    }
    // A small tmpfs at path, or false (with the reason) where mounting is not allowed.
    bool mount_tmpfs(const std::string& path, const char* options, std::string* why) {
        std::filesystem::create_directories(path);
        std::string full = std::filesystem::absolute(path).string();
        if (mount("tmpfs", full.c_str(), "tmpfs", 0, options) != 0) {
            *why = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + "): needs root";
            return false;
        }
        mounts_.push_back(full);
        return true;
    }
    std::vector<std::string> mounts_;
};

// Opening a FIFO would wait for a writer (or a reader) for ever, with a
// blank screen and Ctrl+E F4 unread. Each is refused as that file's own
// failure, and the station goes on or stops as it would without the file.
TEST_F(EnvironmentTest, fifos_under_the_stations_file_names_are_refused_without_waiting) {
    const struct {
        const char* name;
        int code;
        const char* logged;  // WARNING line, or the FATAL text of a stop
    } cases[] = {
        {"log.txt", 0, nullptr},
        {"veldar.ini", 0, "Couldn't open config file, using defaults (veldar.ini)"},
        {"paths.ini", 1, "Couldn't open path list. (paths.ini)"},
        {"parts.ini", 0, "Could not open part list, Rebuilding..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_station(c.name);
        workshop();
        if (std::string(c.name) != "paths.ini") write_file("parts.ini", ":1:BRACKET\r\nprogs\\bracket.nc\r\n");
        std::remove(c.name);
        ASSERT_EQ(mkfifo(c.name, 0644), 0);
        std::string screen, fatal;
        if (std::string(c.name) == "log.txt") {
            // Each log line tries again and says so on the screen; look mid-transfer.
            TestNc* nc = test_nc_attach(2);
            test_nc_on_receive(nc, [&screen](TestNc*, uint8_t, size_t index) {
                if (index == 10) screen = test_host_screen();
            });
            test_host_type_key(KEY_ENTER);
            test_host_type_key(KEY_ENTER);
        }
        if (c.code == 0) quit();
        EXPECT_EQ(run(&fatal), c.code);
        if (c.code == 0) {
            EXPECT_EQ(test_host_script_left(), 0u);
        } else {
            EXPECT_EQ(fatal, c.logged);
        }
        if (std::string(c.name) == "log.txt") {
            EXPECT_TRUE(shows(screen, "Unable to open log file")) << screen;
            test_nc_detach_all();
        } else if (c.code == 0) {
            EXPECT_TRUE(has(logged("WARNING"), c.logged)) << read_file("log.txt");
        }
        struct stat st {};
        ASSERT_EQ(lstat(c.name, &st), 0);
        // The rebuild puts a catalogue in the FIFO's place; the others stay.
        if (std::string(c.name) == "parts.ini") {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_file("parts.ini"), ":1:BRACKET\r\nprogs\\bracket.nc\r\n");
        } else {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
    }
}

// No parts.ini, 60 programs and a full file system: the listing cannot be
// written, the start-up stops with a FATAL line and leaves no catalogue, so
// the next start (with room again) scans and finds all 60.
TEST_F(EnvironmentTest, full_disk_at_start_up_leaves_no_catalogue) {
    std::string why;
    if (!mount_tmpfs("small", "size=512k", &why)) GTEST_SKIP() << why;
    std::filesystem::current_path(dir_ / "small");
    write_file("veldar.ini", ONE_NC);
    write_file("paths.ini", ":1:progs\\*.nc\r\n");
    for (int i = 0; i < 60; ++i)
        write_file("progs/p" + std::to_string(100 + i) + ".nc",
                   "%\r\nO" + std::to_string(100 + i) + " (P" + std::to_string(100 + i) + ")\r\nM30\r\n%\r\n");
    // Fill what is left.
    {
        int fd = open("filler", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
    std::string fatal;
    EXPECT_EQ(run(&fatal), 1);
    EXPECT_EQ(fatal, "Unable to write output file: temp.tmp");
    EXPECT_FALSE(file_exists("parts.ini"));

    ASSERT_EQ(std::remove("filler"), 0);
    fresh_station("small");
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(part_catalogue.count, 0) << "released at the quit";
    ASSERT_TRUE(file_exists("parts.ini"));
    std::string parts = read_file("parts.ini");
    int entries = 0;
    for (size_t at = 0; (at = parts.find(":1:P", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 60);
}

// Runs fn in a child process as a user without rights to what root made
// unreadable (root reads every folder). Gives the child's exit code.
int as_unprivileged_child(const std::function<void()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(97);
        int code = 0;
        try {
            fn();
        } catch (const ProcessExit& e) {
            code = e.code;
        } catch (...) {
            code = 99;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Quiet losses: a folder the scan cannot read, and a file whose line ends
// are CR alone, which the readers take as one line. Each is read as before
// and named in a WARNING.
TEST_F(EnvironmentTest, unreadable_folders_and_cr_only_files_are_named_in_a_warning) {
    workshop();
    write_file("progs/locked/hidden.nc", "%\r\nO2 (HIDDEN)\r\nM30\r\n");
    ASSERT_EQ(chmod("progs/locked", 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);  // the child writes its files here
    EXPECT_EQ(as_unprivileged_child([] {
                  load_settings();
                  settings.sound = 0; hand_over_settings();
                  load_part_catalogue();
              }),
              0);
    chmod("progs/locked", 0755);
    EXPECT_TRUE(has(logged("WARNING"), "Unable to read program folder: progs\\locked")) << read_file("log.txt");
    EXPECT_EQ(read_file("parts.ini"), ":1:BRACKET\r\nprogs\\bracket.nc\r\n");

    const struct {
        const char* name;
        const char* content;
        const char* warning;
    } cases[] = {
        {"veldar.ini", "NC1NAME=MILL\rNC1COMM=2\rNC2ENABLE=0\r", "CR-only line ends in veldar.ini: read as one line"},
        {"paths.ini", ":1:progs\\*.nc\r:1:other\\*.nc\r", "CR-only line ends in paths.ini: read as one line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_station(std::string("cr-") + c.name);
        workshop();
        write_file(c.name, c.content);
        std::string fatal;
        test_host_script([] {});
        quit();
        EXPECT_EQ(run(&fatal), 0) << fatal;
        EXPECT_TRUE(has(logged("WARNING"), c.warning)) << read_file("log.txt");
        // As the design reads them: one name with the rest of the file in
        // it, one specification that matches no file.
        if (std::string(c.name) == "veldar.ini") {
            EXPECT_EQ(std::string(nc_table[0].name), "MILL\rNC1COMM=2\rNC2ENABLE=0\r");
        } else {
            EXPECT_EQ(read_file("parts.ini"), "");
        }
    }
}

// A mask that reaches links back up, a link to the root, or another file
// system: the listing walks none of them (a link to a file is listed as
// before), so it ends, and a mounted folder is walked only when SCANALLFS
// says so.
TEST_F(EnvironmentTest, the_listing_walks_no_folder_links_and_no_other_file_system) {
    write_file("progs/a.nc", "");
    write_file("other/real.nc", "");
    ASSERT_EQ(symlink("..", "progs/up"), 0);
    ASSERT_EQ(symlink("/", "progs/root"), 0);
    ASSERT_EQ(symlink("../other/real.nc", "progs/linked.nc"), 0);
    pc_set_listing_bounds(0, false);
    ASSERT_EQ(pc_dir_listing("progs/*", "out.lst"), 0);
    EXPECT_EQ(read_file("out.lst"), "C:progs/a.nc\r\nC:progs/linked.nc\r\nC:progs/root\r\nC:progs/up\r\n");

    // The bound: one line more than it allows ends the listing there.
    for (int i = 0; i < 5; ++i) write_file("many/f" + std::to_string(i) + ".nc", "");
    pc_set_listing_bounds(4, false);
    EXPECT_EQ(pc_dir_listing("many/*.nc", "out.lst"), PC_LISTING_TOO_LONG);
    EXPECT_EQ(read_file("out.lst"), "C:many/f0.nc\r\nC:many/f1.nc\r\nC:many/f2.nc\r\nC:many/f3.nc\r\n");
    pc_set_listing_bounds(5, false);
    EXPECT_EQ(pc_dir_listing("many/*.nc", "out.lst"), 0);

    std::string why;
    if (!mount_tmpfs("shop/progs/usb", "size=64k", &why)) GTEST_SKIP() << why;
    const struct {
        const char* key;
        int16_t parts;
    } cases[] = {{"", 1}, {"SCANALLFS=0\r\n", 1}, {"SCANALLFS=1\r\n", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        fresh_station("shop");
        write_file("veldar.ini", std::string(ONE_NC) + c.key);
        write_file("paths.ini", ":1:progs\\*.nc\r\n");
        write_file("progs/bracket.nc", PROGRAM);
        write_file("progs/usb/flange.nc", "%\r\nO2 (FLANGE)\r\nM30\r\n");
        std::remove("parts.ini");
        load_settings();
        settings.sound = 0; hand_over_settings();
        ASSERT_EQ(load_part_catalogue(), 1);
        EXPECT_EQ(part_catalogue.count, c.parts);
        free_part_catalogue();
    }
}

// The file is cut (or rewritten in place) while it goes out: the NC must
// not take what it got for the program. No closing '%', no finish, no MSG7
// for it; a WARNING naming the file.
TEST_F(EnvironmentTest, a_program_file_changed_during_its_transfer_is_no_finish) {
    std::string program = "%\r\nO1001 (BRACKET)\r\n";
    for (int i = 0; i < 400; ++i) program += "G1 X" + std::to_string(i) + ".000 Y1.000\r\n";
    program += "M30\r\n%\r\n";
    const struct {
        const char* how;
        void (*change)();
    } cases[] = {
        {"cut mid-line", [] { ASSERT_EQ(truncate("progs/bracket.nc", 5000), 0); }},
        {"written to", [] {
             int fd = open("progs/bracket.nc", O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "G2", 2, 100), 2);
             timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
             futimens(fd, later);
             close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fresh_station(c.how);
        workshop();
        write_file("progs/bracket.nc", program);
        write_file("parts.ini", ":1:BRACKET\r\nprogs\\bracket.nc\r\n");
        TestNc* nc = test_nc_attach(2);
        auto change = c.change;
        test_nc_on_receive(nc, [change](TestNc*, uint8_t, size_t index) {
            if (index == 200) change();
        });
        std::string report;
        test_host_type_key(KEY_ENTER);
        test_host_type_key(KEY_ENTER);
        test_host_script([&report] { report = test_host_screen(); });
        test_host_type_key(' ');
        quit();
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(test_host_script_left(), 0u);
        std::string got = test_nc_received_text(nc);
        EXPECT_FALSE(got.empty());
        EXPECT_NE(got.back(), '%');
        EXPECT_TRUE(shows(report, "Program file changed during transfer: progs\\bracket.nc")) << report;
        EXPECT_FALSE(shows(report, "Finish transfering"));
        EXPECT_TRUE(has(logged("WARNING"), "Program file changed during transfer: progs\\bracket.nc"));
        for (const auto& l : logged("DEBUG2")) EXPECT_NE(l.rfind("MSG7", 0), 0u) << l;
        EXPECT_EQ(heard_cues(), "SWD");
        test_nc_detach_all();
    }
}

}  // namespace
