// The built station and ncsim asked for help, their version, or given an
// argument they do not take: each answers, ends with its code, and leaves the
// folder it was started in as it was.
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_support.h"

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class CommandLine : public StationDirTest {};

TEST_F(CommandLine, help_version_and_a_wrong_argument_answer_and_touch_no_file) {
    write_file("veldar.ini", "NC1NAME=MILL\n");
    const std::set<std::string> before = names_in(dir_);
    const struct {
        const char* program;
        const char* args;
        int code;
        const char* out_has;  // on standard output
        const char* err_has;  // on standard error
    } cases[] = {
        {VELDAR_BINARY, "--help", 0, "usage: veldar", ""},
        {VELDAR_BINARY, "--version", 0, "veldar 1.7", ""},
        {VELDAR_BINARY, "--verbose", 2, "", "usage: veldar"},
        {VELDAR_BINARY, "--help extra", 2, "", "usage: veldar"},
        {NCSIM_BINARY, "--help", 0, "usage: ncsim", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args);
        const std::string out = (dir_ / "..out").string(), err = (dir_ / "..err").string();
        // TERM unset: were the station to start, it would stop at once.
        int status = std::system(("cd " + quoted(dir_.string()) + " && env -u TERM " + quoted(c.program) + " " + c.args +
                                  " >" + quoted(out) + " 2>" + quoted(err) + " </dev/null")
                                     .c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        const std::string o = read_file(out), e = read_file(err);
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        if (*c.out_has) EXPECT_NE(o.find(c.out_has), std::string::npos) << o;
        else EXPECT_EQ(o, "");
        if (*c.err_has) EXPECT_NE(e.find(c.err_has), std::string::npos) << e;
        else EXPECT_EQ(e, "");
        EXPECT_EQ(names_in(dir_), before);
    }
    // The usage names what a new user looks for first.
    const std::string help = command_output(quoted(VELDAR_BINARY) + " --help");
    for (const char* word : {"veldar.ini", "paths.ini", "log.txt", "VELDAR_COM1", "COMnLINE", "VELDAR_SOUND", "Exit codes",
                             "man veldar"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    EXPECT_EQ(read_file("veldar.ini"), "NC1NAME=MILL\n");
}

}  // namespace
