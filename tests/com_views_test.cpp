// An NC's COMM as the two views of its line name it: the shop's status and
// the Lines screen both show the line of the one port the station maps it
// to, COM1 for a COMM out of range as the foreground transfer opens it.
#include <cstdio>
#include <ostream>
#include <string>

#include "console/keys.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "status/status.h"
#include "test_support.h"

namespace {

std::string status_line;

const StatusSink line_sink = {
    [] { return int16_t(1); },
    [](int16_t nc, const NcStatus* s) {
        if (nc == 0) status_line = s->line;
    },
    [](const AuditRecord*) {},
    [](int16_t*, char*, int16_t) { return int16_t(0); },
    [] {},
};

struct ComCase {
    const char* name;
    int comm;
    bool com1_attached;
    const char* kind;    // on the Lines screen
    const char* device;  // in the status
};

void PrintTo(const ComCase& c, std::ostream* os) { *os << c.name; }

class ComViewsTest : public StationDirTest, public ::testing::WithParamInterface<ComCase> {};

TEST_P(ComViewsTest, both_views_show_com1s_line_for_a_comm_out_of_range) {
    const ComCase& c = GetParam();
    write_file("progs/part1.nc", "%\r\nO1001 (PART-1)\r\nM30\r\n%\r\n");
    write_file("paths.ini", ":1:progs\\*.nc\r\n");
    write_file("veldar.ini", "NC1NAME=MILL\r\nNC1COMM=" + std::to_string(c.comm) +
                                 "\r\nNC1BACKGROUND=1\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n");
    if (c.com1_attached) test_nc_attach(1);
    test_nc_attach(2);  // the default port's line, which neither view may show
    status_line.clear();
    status_install_sink(&line_sink);
    std::string row;
    test_host_wait_ms(500);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F6);
    test_host_wait_ms(1500);
    test_host_script([&] { row = test_host_row(5, 2, 78); });
    test_host_type_key(KEY_ESC);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    const int code = run_main_cycle();
    status_install_sink(nullptr);
    EXPECT_EQ(code, 0);
    const std::string comm = "COM" + std::to_string(c.comm);
    char expected[80];
    std::snprintf(expected, sizeof expected, " %-16s %-5s %-6s ", "MILL", comm.c_str(), c.kind);
    EXPECT_EQ(row.rfind(expected, 0), 0u) << row;
    EXPECT_EQ(status_line, c.device);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComViewsTest,
                         ::testing::Values(ComCase{"above_four", 7, true, "test", "test:COM1"},
                                           ComCase{"zero", 0, true, "test", "test:COM1"},
                                           ComCase{"above_four_nothing_on_com1", 5, false, "none", "none"}),
                         [](const ::testing::TestParamInfo<ComCase>& i) { return std::string(i.param.name); });

}  // namespace
