// Received programs as the catalogue and the operator meet them: each stored
// program opens and closes with its own '%' line whatever the NC sent, so one
// program punched several ways is one version; programs without an O number
// never share a name and an identical one is found again; a program listed
// without a name says so; and a punch that waits at the port while its line
// is opened, reopened or handed back from a transfer arrives whole. The real
// main cycle on the test host, with in-process NCs and real ptys.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "console/keys.h"
#include "lines/lines.h"
#include "pc/host/host_lines.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/serial_line.h"
#include "receive_support.h"
#include "test_support.h"

namespace {

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

class ReceiveLibraryTest : public ReceivingMillTest {
protected:
    // A pty whose far end the test writes as the NC; its slave is the line.
    std::string open_pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        EXPECT_GE(master_, 0);
        if (master_ >= 0) fds_.push_back(master_);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        return ptsname(master_);
    }
    void nc_writes(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }
    int master_ = -1;
};

// One program, punched with and without its '%' lines and ended by '%',
// ETX, EOT or silence: one version. Without an O number the same holds, and
// two different ones within a second get two names.
TEST_F(ReceiveLibraryTest, one_program_punched_several_ways_is_one_version) {
    const std::string body = "O5001 (COVER)\nG0 X1.0\nM30\n";
    const std::string numberless = "G0 X7.0\nM30\n";
    TestNc* nc = test_nc_attach(1);
    // Two seconds apart, each ended its own way (the last by 2 s of silence).
    const std::vector<std::string> ways = {"%\n" + body + "%", body + "\x03", "%\n" + body + "\x04",
                                           "\n\n" + body + "%", body};
    int64_t at = 500;
    for (const std::string& w : ways) {
        test_host_at(at, [nc, w] { test_nc_punch(nc, bytes_of(w)); });
        at += 2000;
    }
    at += 2000;
    // Without an O number: two different ones within a second, then the first again by ETX.
    test_host_at(at, [nc, numberless] { test_nc_punch(nc, bytes_of("%\n" + numberless + "%")); });
    test_host_at(at + 400, [nc] { test_nc_punch(nc, bytes_of("%\nG0 X8.0\nM30\n%")); });
    test_host_at(at + 3000, [nc, numberless] { test_nc_punch(nc, bytes_of(numberless + "\x03")); });
    EXPECT_EQ(run_for(at + 6000, "RECEIVEIDLE=2\r\n"), 0);

    const std::string first = "%\r\nO5001 (COVER)\r\nG0 X1.0\r\nM30\r\n%\r\n";
    const std::string seven = "%\r\nG0 X7.0\r\nM30\r\n%\r\n", eight = "%\r\nG0 X8.0\r\nM30\r\n%\r\n";
    EXPECT_EQ(read_file("received/nc1/o5001.nc"), first);
    EXPECT_EQ(read_file("received/nc1/" + numberless_name(seven)), seven);
    EXPECT_EQ(read_file("received/nc1/" + numberless_name(eight)), eight);
    std::vector<std::string> names = {numberless_name(seven), numberless_name(eight), "o5001.nc"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(command_output("ls received/nc1"), names[0] + "\n" + names[1] + "\n" + names[2] + "\n");
    std::vector<std::string> status = logged("STATUS");
    EXPECT_EQ(count_prefix(status, "Received O5001 \"COVER\" from \"MILL-A\": " + std::to_string(first.size()) +
                                       " bytes, identical to received/nc1/o5001.nc, not stored again"),
              ways.size() - 1);
    EXPECT_EQ(count_prefix(status, "Received (no O number) \"\" from \"MILL-A\": " + std::to_string(seven.size()) +
                                       " bytes, identical to received/nc1/" + numberless_name(seven)),
              1u);
    EXPECT_TRUE(logged("WARNING").empty());
}

// A program whose O line gives no name, in a folder the catalogue lists:
// a warning that it is listed without a name; the rebuilt catalogue reads
// it without a format error, its '%' line added. A name where the catalogue
// looks, or a folder the catalogue does not list, and nothing is said.
TEST_F(ReceiveLibraryTest, a_program_listed_without_a_name_is_warned_about) {
    struct Case {
        const char* name;
        std::string punch;
        bool listed;
        bool warned;
        const char* more = "";
    } cases[] = {{"no name, listed", "O5101\nG0 X1.0\nM30\n\x03", true, true},
                 {"no name, not listed", "O5101\nG0 X1.0\nM30\n\x03", false, false},
                 {"a name, listed", "O5101 (PLATE)\nG0 X1.0\nM30\n\x03", true, false},
                 // PARTNAME lists it under its file name: no blank row.
                 {"no name, listed, PARTNAME=1", "O5101\nG0 X1.0\nM30\n\x03", true, false, "PARTNAME=1\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.listed) write_file("paths.ini", ":F:progs\\*.nc\r\n:1:received\\nc1\\*.nc\r\n");
        TestNc* nc = test_nc_attach(1);
        const std::string punch = c.punch;
        test_host_at(500, [nc, punch] { test_nc_punch(nc, bytes_of(punch)); });
        EXPECT_EQ(run_for(12000, std::string("RESTARTDELAY=5\r\nREBUILD=1\r\n") + c.more), 0);
        EXPECT_EQ(read_file("received/nc1/o5101.nc").rfind("%\r\nO5101", 0), 0u);
        std::vector<std::string> warnings;
        for (const std::string& w : logged("WARNING"))
            if (w.rfind("Could not open part list", 0) != 0) warnings.push_back(w);  // the rebuild's own
        if (c.warned)
            EXPECT_EQ(warnings, std::vector<std::string>{"Received O5101 from \"MILL-A\" names no part in its O line: "
                                                         "it is listed without a name"});
        else
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        EXPECT_EQ(count_prefix(logged("STATUS"), "VELDAR v1.7 Restarting"), c.listed ? 1u : 0u);
        EXPECT_EQ(read_file("log.txt").find("Program format error"), std::string::npos);
        if (*c.more) {
            EXPECT_NE(read_file("parts.ini").find(":1:O5101\r\n"), std::string::npos) << read_file("parts.ini");
        }
    }
}

// A punch already waiting at the port: before the station opens the line,
// while the line cannot be opened and is tried again, and as the NC punches
// right after a foreground or a background transfer's closing '%'. Each
// arrives whole, from its first byte (an 'O': nothing else says it was there).
TEST_F(ReceiveLibraryTest, a_punch_waiting_at_each_hand_over_arrives_whole) {
    const std::string punch = "O5201 (WAITING)\nG0 X1.0\nM30\n%";
    const std::string kept = "%\r\nO5201 (WAITING)\r\nG0 X1.0\r\nM30\r\n%\r\n";
    enum Moment { OPENED, REOPENED, AFTER_FOREGROUND, AFTER_BACKGROUND };
    struct Case {
        const char* name;
        Moment moment;
    } cases[] = {{"opened", OPENED},
                 {"reopened", REOPENED},
                 {"after a foreground transfer", AFTER_FOREGROUND},
                 {"after a background transfer", AFTER_BACKGROUND}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string slave = open_pty();
        std::string more;
        if (c.moment == REOPENED) {
            // The line's name turns up 2 s in, the punch already behind it; tried again at 5 s.
            line_ = tty_line_create((dir_ / "nc-line").c_str());
            std::string link = (dir_ / "nc-line").string();
            int master = master_;
            test_host_at(2000, [master, punch, slave, link] {
                ASSERT_EQ(write(master, punch.data(), punch.size()), ssize_t(punch.size()));
                ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
            });
        } else {
            line_ = tty_line_create(slave.c_str());
        }
        uart_attach_line(1, line_);
        if (c.moment == OPENED) nc_writes(punch);
        if (c.moment == AFTER_FOREGROUND || c.moment == AFTER_BACKGROUND) {
            // Slow enough that the punch comes while the closing '%' is still on the wire.
            more = "NC1BAUD=1200\r\n";
            if (c.moment == AFTER_BACKGROUND) more += "NC1BACKGROUND=1\r\n";
            // The NC reads the program; at its closing '%' it punches back at once.
            auto heard = std::make_shared<std::string>();
            auto step = std::make_shared<std::function<void()>>();
            int master = master_;
            *step = [master, heard, step, punch] {
                char buf[256];
                ssize_t n;
                while ((n = read(master, buf, sizeof buf)) > 0) heard->append(buf, size_t(n));
                if (heard->find("M30") != std::string::npos && heard->find('%', heard->find("M30")) != std::string::npos) {
                    ASSERT_EQ(write(master, punch.data(), punch.size()), ssize_t(punch.size()));
                    *step = nullptr;
                    return;
                }
                test_host_at(test_host_now_ms() + 1, *step);
            };
            test_host_at(300, [step] { (*step)(); });
            test_host_wait_ms(500);
            test_host_type_key(KEY_ENTER);
            test_host_type_key(KEY_ENTER);
        }
        // The pty's bytes reach the line as the kernel gets round to it: no end by silence meanwhile.
        EXPECT_EQ(run_for(10000, more + "RECEIVEIDLE=60\r\n"), 0);
        EXPECT_EQ(read_file("received/nc1/o5201.nc"), kept) << read_file("log.txt");
        EXPECT_EQ(command_output("ls received/nc1"), "o5201.nc\n");
    }
}

}  // namespace
