// Each COM port's host line: VELDAR_COMn where set, else COMnLINE of
// veldar.ini, else /dev/ttyS<n-1>; a reload that keeps the choice keeps the
// line, and the log says which a port with COMnLINE uses.
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "pc/host/host_lines.h"
#include "pc/serial_line.h"
#include "pc/uart.h"
#include "test_support.h"

namespace {

TEST(LineSpec, environment_wins_over_the_setting_and_either_over_the_default) {
    const struct {
        const char* environment;
        const char* configured;
        const char* spec;
        int source;
    } cases[] = {
        {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI-if00", "/dev/ttyUSB0", LINE_FROM_ENVIRONMENT},
        {nullptr, "/dev/serial/by-id/usb-FTDI-if00", "/dev/serial/by-id/usb-FTDI-if00", LINE_FROM_SETTING},
        {"", "tcp:10.0.0.5:4001", "tcp:10.0.0.5:4001", LINE_FROM_SETTING},  // empty is unset
        {"none", "", "none", LINE_FROM_ENVIRONMENT},
        {nullptr, "", "/dev/ttyS2", LINE_FROM_DEFAULT},
        {nullptr, nullptr, "/dev/ttyS2", LINE_FROM_DEFAULT},
    };
    for (const auto& c : cases) {
        char spec[LINE_SPEC_SIZE];
        EXPECT_EQ(line_spec_for(3, c.environment, c.configured, spec, sizeof spec), c.source);
        EXPECT_STREQ(spec, c.spec);
    }
}

class ComLine : public StationDirTest {
protected:
    void TearDown() override {
        unsetenv("VELDAR_COM1");
        unsetenv("VELDAR_COM2");
        pc_install_line_chooser(nullptr);
        for (int com = 1; com <= 4; ++com) host_line_choose(com, "none");
        StationDirTest::TearDown();
    }
};

TEST_F(ComLine, settings_load_chooses_each_ports_line_and_says_which) {
    unsetenv("VELDAR_COM1");
    setenv("VELDAR_COM2", "tcp:127.0.0.1:1", 1);
    // As main does: lines from the environment first, then each load's choice.
    for (int com = 3; com <= 4; ++com) setenv(("VELDAR_COM" + std::to_string(com)).c_str(), "none", 1);
    host_lines_from_environment();
    unsetenv("VELDAR_COM3");
    unsetenv("VELDAR_COM4");
    EXPECT_STREQ(uart_line_device(1), "/dev/ttyS0");
    write_file("veldar.ini", "ERRLEVEL=0\nCOM1LINE=/dev/serial/by-id/usb-NC1\nCOM2LINE=/dev/ttyUSB7\n");
    ASSERT_EQ(load_settings(), 1);
    EXPECT_STREQ(uart_line_device(1), "/dev/serial/by-id/usb-NC1");
    EXPECT_STREQ(uart_line_device(2), "tcp:127.0.0.1:1");
    EXPECT_STREQ(uart_line_device(3), "/dev/ttyS2");  // neither: the default
    const auto debug = logged("DEBUG2");
    EXPECT_EQ(debug, (std::vector<std::string>{"COM1 uses COM1LINE=/dev/serial/by-id/usb-NC1",
                                               "COM2 uses VELDAR_COM2=tcp:127.0.0.1:1, not COM2LINE=/dev/ttyUSB7"}));
    // The same choice again keeps the very line; a changed one replaces it.
    SerialLine* first = uart_line(1);
    ASSERT_EQ(load_settings(), 1);
    EXPECT_EQ(uart_line(1), first);
    write_file("veldar.ini", "COM1LINE=none\n");
    ASSERT_EQ(load_settings(), 1);
    EXPECT_EQ(uart_line(1), nullptr);
    // No COMnLINE, no new log line.
    std::filesystem::remove("log.txt");
    write_file("veldar.ini", "ERRLEVEL=0\n");
    ASSERT_EQ(load_settings(), 1);
    EXPECT_TRUE(logged("DEBUG2").empty());
    EXPECT_STREQ(uart_line_device(1), "/dev/ttyS0");
}

}  // namespace
