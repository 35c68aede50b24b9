// What the shop's status shows of a line service, told by the reception:
// after a reception ends or a request's answer has gone out, the NC is
// seen listening again, even when no pass saw the program coming in.
#include <ostream>
#include <string>
#include <vector>

#include "console/keys.h"
#include "pc/host/test_line.h"
#include "status/status.h"
#include "test_support.h"

namespace {

std::vector<int16_t> states;  // NC1's, each change once
int events_seen;

const StatusSink recording_sink = {
    [] { return int16_t(1); },
    [](int16_t nc, const NcStatus* s) {
        if (nc == 0 && (states.empty() || states.back() != s->state)) states.push_back(s->state);
    },
    [](const AuditRecord* r) { events_seen += r->nc == 1; },
    [](int16_t*, char*, int16_t) { return int16_t(0); },
    [] {},
};

struct PushCase {
    const char* name;
    const char* keys;    // NC1's line service
    const char* punch;   // what NC1 punches at once
    std::vector<int16_t> last;  // the last states the shop sees
};

void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class StatusPushTest : public StationDirTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(StatusPushTest, the_nc_is_seen_listening_again_after_its_line_was_busy) {
    const PushCase& c = GetParam();
    write_file("progs/brace.nc", "%\r\nO1001 (BRACE)\r\nG1 X1.0\r\nM30\r\n%\r\n");
    write_file("paths.ini", ":1:progs\\*.nc\r\n");
    write_file("parts.ini", ":1:BRACE\r\nprogs/brace.nc\r\n");
    write_file("veldar.ini", std::string("NC1NAME=MILL\r\nNC1COMM=1\r\n") + c.keys +
                                 "NC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\nRECEIVEDIR=received\r\n");
    TestNc* nc = test_nc_attach(1);
    const std::string punch = c.punch;
    test_host_at(1000, [nc, punch] { test_nc_punch(nc, std::vector<uint8_t>(punch.begin(), punch.end())); });
    states.clear();
    events_seen = 0;
    status_install_sink(&recording_sink);
    test_host_wait_ms(8000);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    const int code = run_main_cycle();
    status_install_sink(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_GE(events_seen, 1);
    ASSERT_GE(states.size(), c.last.size());
    EXPECT_EQ(std::vector<int16_t>(states.end() - long(c.last.size()), states.end()), c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusPushTest,
    ::testing::Values(PushCase{"a_short_program", "NC1RECEIVE=1\r\n", "%\nO1234 (PUNCHED)\nM30\n%",
                               {NC_IDLE, NC_LISTENING}},
                      PushCase{"a_request_answered", "NC1REQUEST=1\r\n", "%\nO9999\n(PRG=BRACE)\nM30\n%",
                               {NC_SENDING, NC_IDLE, NC_LISTENING}}),
    [](const ::testing::TestParamInfo<PushCase>& i) { return std::string(i.param.name); });

}  // namespace
