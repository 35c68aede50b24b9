// Names that hold shell syntax go through the scan, the catalogue, the
// transfer and the part-program edit as plain text: a name that would
// create a marker file if it ever reached a shell creates none. The editor
// runs only as configured, with the file as its own argument; the restart
// trigger is the only thing another process can make the station do, and a
// planted link never makes it delete or overwrite another file.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "pc/host/linux_host.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "test_support.h"

namespace {

// File names under progs/ and the part name each program's header gives.
struct Hostile {
    std::string file;
    std::string part;
};
const Hostile HOSTILE[] = {
    {"semi;touch MARK1;.nc", "A;touch MARK11;"},
    {"dollar$(touch MARK2).nc", "B$(touch MARK12"},  // the name ends at the ')'

    {"back`touch MARK3`.nc", "C`touch MARK13`"},
    {"quote'\";touch MARK4;'\".nc", "D'\";touch MARK14;'\""},
    {"sub;touch MARK5/p.nc", "E|touch MARK15&"},
    {"-rf MARK6.nc", "F>MARK16"},
};

bool any_marker() {
    for (const auto& e : std::filesystem::recursive_directory_iterator("."))
        if (e.path().filename().string().rfind("MARK", 0) == 0) return true;
    return false;
}

class SecurityTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        write_file("veldar.ini", "SOUND=0\r\nEDITOR=myeditor -x\r\nNC1NAME=MILL\r\nNC1COMM=2\r\n"
                                 "NC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n");
        write_file("paths.ini", ":1:progs\\*.nc\r\n");
        for (const auto& h : HOSTILE) write_file("progs/" + h.file, program_of(h));
        // Left out of the listing: a name that cannot be one line of a file.
        write_file("progs/nl\ntouch MARK7.nc", "%\r\nO9 (NEWLINE)\r\nM30\r\n");
    }
    static std::string program_of(const Hostile& h) { return "%\r\nO1 (" + h.part + ")\r\nG0 X1\r\nM30\r\n%\r\n"; }
};

TEST_F(SecurityTest, shell_syntax_in_names_runs_nothing_from_scan_to_transfer_and_edit) {
    TestNc* nc = test_nc_attach(2);
    std::vector<std::string> received;
    // The names sort as listed: the i-th part is highlighted by i + 1 Downs.
    for (size_t i = 0; i < std::size(HOSTILE); ++i) {
        for (size_t d = 0; d <= i; ++d) test_host_type_key(KEY_DOWN);
        test_host_type_key(KEY_ENTER);
        test_host_script([&received, nc] {
            received.push_back(test_nc_received_text(nc));
            test_nc_clear_received(nc);
        });
    }
    // F3 on the first one.
    test_host_type_key(KEY_DOWN);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F3);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(test_host_script_left(), 0u);

    EXPECT_FALSE(any_marker());
    // Every hostile file was catalogued under its header's name; the newline name was not.
    std::string parts = read_file("parts.ini");
    for (const auto& h : HOSTILE) {
        std::string path = "progs\\" + h.file;
        for (char& c : path)
            if (c == '/') c = '\\';
        EXPECT_NE(parts.find(":1:" + h.part + "\r\n" + path + "\r\n"), std::string::npos) << h.file;
    }
    EXPECT_EQ(parts.find("NEWLINE"), std::string::npos);
    ASSERT_EQ(received.size(), std::size(HOSTILE));
    for (size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ(received[i], sent_for(program_of(HOSTILE[i]))) << HOSTILE[i].file;
    // The editor as configured, the program's path as one argument of its own.
    ASSERT_EQ(test_host_editor_runs().size(), 1u);
    EXPECT_EQ(test_host_editor_runs()[0].editor, "myeditor -x");
    EXPECT_EQ(test_host_editor_runs()[0].file, "progs/" + HOSTILE[0].file);
}

// The Linux host's editor run: the shell sees the configured command and the
// file only as "$1", whatever the file is called.
TEST_F(SecurityTest, linux_editor_gets_the_file_as_one_argument) {
    write_file("record.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > edited.txt\n");
    ASSERT_EQ(chmod("record.sh", 0755), 0);
    for (const auto& h : HOSTILE) {
        std::remove("edited.txt");
        std::string file = "progs/" + h.file;
        EXPECT_EQ(linux_host()->run_editor("./record.sh", file.c_str()), 0) << file;
        EXPECT_EQ(read_file("edited.txt"), file + "|") << file;
    }
    // A name that looks like an option is passed as a path.
    EXPECT_EQ(linux_host()->run_editor("./record.sh", "-rf MARK6.nc"), 0);
    EXPECT_EQ(read_file("edited.txt"), "./-rf MARK6.nc|");
    EXPECT_FALSE(any_marker());
}

// With no editor configured nothing runs: the shell would otherwise take
// the file name for the command.
TEST_F(SecurityTest, no_editor_configured_runs_nothing) {
    write_file("mark.sh", "#!/bin/sh\ntouch MARK8\n");
    ASSERT_EQ(chmod("mark.sh", 0755), 0);
    for (const char* editor : {"", "   ", "\t"}) {
        EXPECT_EQ(linux_host()->run_editor(editor, "./mark.sh"), -1) << "[" << editor << "]";
    }
    EXPECT_FALSE(any_marker());
}

// The command interpreter does the two things the station asks of it and
// refuses everything else, so no text that reaches it can start a program.
TEST_F(SecurityTest, command_interpreter_runs_only_dir_and_del) {
    write_file("victim.txt", "keep");
    const char* refused[] = {
        "touch MARK9",
        "DIR /ON /B /S x > y; touch MARK9",  // listed as a pattern, never run
        "del victim.txt; touch MARK9",
        "DIR /ON /B /S $(touch MARK9) > out.txt",
        "myeditor veldar.ini",
    };
    for (const char* c : refused) run_command(c);
    EXPECT_FALSE(any_marker());
    EXPECT_EQ(read_file("victim.txt"), "keep");
}

// Scratch files the scan writes (temp.tmp, parts.new) planted as links to
// other files: the scan writes its own files and leaves the targets alone.
TEST_F(SecurityTest, planted_links_for_the_scratch_files_write_nothing_elsewhere) {
    write_file("victim1.txt", "keep one");
    write_file("victim2.txt", "keep two");
    ASSERT_EQ(symlink("victim1.txt", "temp.tmp"), 0);
    ASSERT_EQ(symlink("victim2.txt", "parts.new"), 0);
    load_settings();
    settings.sound = 0; hand_over_settings();
    try {
        load_part_catalogue();
    } catch (const ProcessExit& e) {
        ADD_FAILURE() << e.fatal_text;
    }
    EXPECT_EQ(read_file("victim1.txt"), "keep one");
    EXPECT_EQ(read_file("victim2.txt"), "keep two");
    EXPECT_EQ(part_catalogue.count, int16_t(std::size(HOSTILE)));
}

// A restart.tmp that links to the catalogue: the restart removes the link,
// and the catalogue stays (no rebuild follows).
TEST_F(SecurityTest, restart_trigger_linked_to_the_catalogue_deletes_only_the_link) {
    write_file("veldar.ini", read_file("veldar.ini") + "NC2ENABLE=1\r\nNC2NAME=LATHE\r\n");
    write_file("parts.ini", ":1:KEEP\r\nprogs\\keep.nc\r\n");
    ASSERT_EQ(symlink("parts.ini", "restart.tmp"), 0);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_FALSE(file_exists("restart.tmp"));
    EXPECT_EQ(read_file("parts.ini"), ":1:KEEP\r\nprogs\\keep.nc\r\n");
    std::string log = read_file("log.txt");
    EXPECT_NE(log.find("STATUS: VELDAR v1.7 Restarting"), std::string::npos);
    EXPECT_EQ(log.find("Rebuilding"), std::string::npos);
}

}  // namespace
