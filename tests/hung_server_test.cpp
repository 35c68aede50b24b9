// A device server that does not answer must not stall the station: a
// listener whose backlog is full takes no SYN, so a tcp: or rfc2217: line
// to it stays connecting. On the test host's clock the station keeps
// reading keys, ticking its clock and feeding the healthy lines meanwhile,
// gives the try up after 5 s and tries again with a growing pause. Cues
// are played outside the passes, so a background transfer is fed through
// them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_cycle.h"
#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "lines/lines.h"
#include "pc/host/host_lines.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "port_support.h"
#include "test_support.h"

namespace {

// A server that takes the connection and never says a word: an RFC 2217
// negotiation that never ends.
struct SilentServer : LoopbackListener {
    std::vector<int> accepted;
    SilentServer() : LoopbackListener(16) {}
    ~SilentServer() {
        for (int fd : accepted) close(fd);
    }
};

// A program of n blocks, CR LF line ends as stored.
std::string program(const std::string& o, const std::string& part, int blocks) {
    std::string p = "%\r\n" + o + " (" + part + ")\r\n";
    for (int i = 0; i < blocks; ++i) p += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i * 2) + ".5\r\n";
    return p + "M30\r\n%\r\n";
}

// Seconds since midnight of a log line's time stamp ("YYYYMMDD-HHMMSS:...").
int logged_second(const std::string& text) {
    std::istringstream in(read_file("log.txt"));
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos && line.size() > 16)
            return std::stoi(line.substr(9, 2)) * 3600 + std::stoi(line.substr(11, 2)) * 60 + std::stoi(line.substr(13, 2));
    return -1;
}

// Counts the tries of a line: a call of open that starts one.
const SerialLineOps* real_ops;
SerialLineOps counting_ops;
std::vector<int64_t> tries_ms;
int counting_open(SerialLine* line) {
    if (line->state != LineState::PENDING) tries_ms.push_back(test_host_now_ms());
    return real_ops->open(line);
}
void count_tries(SerialLine* line) {
    real_ops = line->ops;
    counting_ops = *line->ops;
    counting_ops.open = counting_open;
    line->ops = &counting_ops;
    tries_ms.clear();
}

enum Moment { AT_START_UP, WHILE_LISTENING, FOREGROUND_ON_ANOTHER_LINE, BACKGROUND_ON_OTHER_LINES };

class HungServerTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        before_.clear();
        after_.clear();
        keys_ = 0;
        clock_.clear();
        write_file("paths.ini", ":F:progs\\*.nc\r\n");
        for (int com = 2; com <= 4; ++com) nc_[com] = test_nc_attach(com);
    }
    void TearDown() override {
        uart_attach_line(1, nullptr);
        if (line_) {
            line_->ops = real_ops;
            line_->ops->destroy(line_);
            line_ = nullptr;
        }
        StationDirTest::TearDown();
    }
    void attach_hung(const std::string& kind, int port) {
        line_ = kind == "tcp:" ? tcp_line_create(("tcp:127.0.0.1:" + std::to_string(port)).c_str())
                               : rfc2217_line_create(("rfc2217:127.0.0.1:" + std::to_string(port)).c_str());
        count_tries(line_);
        uart_attach_line(1, line_);
    }
    // A Down key at the NC menu at at_ms (Up every other time): the screen
    // above the frame's bottom row has changed 100 ms later.
    void down_key_at(int64_t at_ms) {
        const int key = keys_++ % 2 ? KEY_UP : KEY_DOWN;
        test_host_at(at_ms - 1, [this] { before_.push_back(menu_area()); });
        test_host_at(at_ms, [key] { test_host_push_key_now(key); });
        test_host_at(at_ms + 100, [this] { after_.push_back(menu_area()); });
    }
    // Characters and colours of the rows above the frame's bottom row (the clock).
    static std::vector<uint16_t> menu_area() {
        std::vector<uint16_t> cells;
        for (int r = 3; r <= 20; ++r)
            for (int c = 1; c <= 80; ++c) cells.push_back(test_host_cell(c, r));
        return cells;
    }
    // The frame's clock read every second from from_ms to to_ms.
    void watch_clock(int64_t from_ms, int64_t to_ms) {
        for (int64_t t = from_ms; t <= to_ms; t += 1000)
            test_host_at(t, [this] { clock_.push_back(test_host_row(settings.lines - 1, 67, 79)); });
    }
    int run_until_quit(const std::string& config, int64_t wait_ms, bool confirm = false) {
        return run_station_until_quit(config, wait_ms, confirm);
    }
    SerialLine* line_ = nullptr;
    TestNc* nc_[5] = {};
    int keys_ = 0;
    std::vector<std::vector<uint16_t>> before_, after_;
    std::vector<std::string> clock_;
};

const char* const NC1_ON_HUNG_SERVER = "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1RECEIVE=1\r\n";
const char* const FAST_NCS =
    "NC2NAME=MILL-B\r\nNC2COMM=2\r\nNC2BAUD=115200\r\nNC2DATA=8\r\nNC2PARITY=0\r\n"
    "NC3NAME=LATHE-C\r\nNC3COMM=3\r\nNC3BAUD=115200\r\nNC3DATA=8\r\nNC3PARITY=0\r\n"
    "NC4NAME=ROUTER-D\r\nNC4COMM=4\r\nNC4BAUD=115200\r\nNC4DATA=8\r\nNC4PARITY=0\r\n"
    "SOUND=0\r\n";

TEST_F(HungServerTest, keys_clock_and_healthy_lines_go_on_while_a_device_server_takes_no_connection) {
    const struct {
        const char* kind;
        Moment moment;
    } cases[] = {
        {"tcp:", AT_START_UP},
        {"tcp:", WHILE_LISTENING},
        {"tcp:", FOREGROUND_ON_ANOTHER_LINE},
        {"tcp:", BACKGROUND_ON_OTHER_LINES},
        {"rfc2217:", AT_START_UP},
        {"rfc2217:", WHILE_LISTENING},
        {"rfc2217:", FOREGROUND_ON_ANOTHER_LINE},
        {"rfc2217:", BACKGROUND_ON_OTHER_LINES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " moment " + std::to_string(c.moment));
        TearDown();
        SetUp();
        FullBacklogListener server;
        ASSERT_GT(server.port, 0);
        attach_hung(c.kind, server.port);
        std::string config = std::string(NC1_ON_HUNG_SERVER) + FAST_NCS;
        const std::string part = program("O2002", "PART-2", 3000);  // 60 KB, 5 s at 115200
        write_file("progs/part2.nc", part);
        write_file("progs/part3.nc", program("O2003", "PART-3", 3000));
        int64_t from_ms = 1000;
        bool confirm = false;
        switch (c.moment) {
        case AT_START_UP:
            for (int64_t t = 1000; t < 12000; t += 700) down_key_at(t);
            break;
        case WHILE_LISTENING:
            // The second and third tries, 10 s and 25 s after the start.
            from_ms = 9000;
            for (int64_t t = 9000; t < 32000; t += 900) down_key_at(t);
            break;
        case FOREGROUND_ON_ANOTHER_LINE:
            // MILL-B highlighted, its part sent in the foreground while MILL-A's line is tried.
            test_host_type_key(KEY_DOWN);
            test_host_type_key(KEY_ENTER);
            test_host_type_text("PART-2");
            test_host_type_key(KEY_DOWN);
            test_host_type_key(KEY_ENTER);
            break;
        case BACKGROUND_ON_OTHER_LINES:
            config += "NC2BACKGROUND=1\r\nNC3BACKGROUND=1\r\n";
            for (const char* name : {"PART-2", "PART-3"}) {
                test_host_type_key(KEY_DOWN);
                test_host_type_key(KEY_ENTER);
                test_host_type_text(name);
                test_host_type_key(KEY_DOWN);
                test_host_type_key(KEY_ENTER);
            }
            from_ms = 6000;
            for (int64_t t = 6000; t < 14000; t += 800) down_key_at(t);
            confirm = true;
            break;
        }
        watch_clock(from_ms, from_ms + 10000);
        EXPECT_EQ(run_until_quit(config, 40000, confirm), 0);

        ASSERT_EQ(before_.size(), after_.size());
        for (size_t i = 0; i < after_.size(); ++i) EXPECT_TRUE(before_[i] != after_[i]) << "key " << i << " not shown";
        if (c.moment != FOREGROUND_ON_ANOTHER_LINE) {
            ASSERT_GE(clock_.size(), 10u);
            for (size_t i = 1; i < clock_.size(); ++i) EXPECT_NE(clock_[i - 1], clock_[i]) << clock_[i];
        }
        // The healthy lines got every byte, at the line's pace: no gap near a try's 5 s.
        for (int com : {2, 3}) {
            if (c.moment == AT_START_UP || c.moment == WHILE_LISTENING) break;
            if (c.moment == FOREGROUND_ON_ANOTHER_LINE && com == 3) continue;
            const auto& times = test_nc_receive_times_us(nc_[com]);
            ASSERT_FALSE(times.empty()) << com;
            EXPECT_EQ(test_nc_received_text(nc_[com]), sent_for(com == 2 ? part : program("O2003", "PART-3", 3000)));
            int64_t gap = 0;
            for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
            EXPECT_LT(gap, 100000) << "COM" << com << " stood still for " << gap << " us";
        }
        // Tried at the start, given up 5 s later on the clock, logged once;
        // then 5 s after that try ended, and 10 s after the next.
        ASSERT_GE(tries_ms.size(), 3u);
        // (A pass comes within a few ms of each.)
        EXPECT_NEAR(tries_ms[1] - tries_ms[0], 10000, 20);
        EXPECT_NEAR(tries_ms[2] - tries_ms[1], 15000, 20);
        const std::vector<std::string> warnings = logged("WARNING");
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Unable to open serial port. COM1"), 1);
        EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                            std::string("Serial line: ") + c.kind + "127.0.0.1:" + std::to_string(server.port) +
                                ": Connection timed out"),
                  warnings.end());
        const int started = logged_second("VELDAR v");
        EXPECT_EQ(logged_second("Unable to open serial port. COM1") - started, 5);
    }
}

// The pause between tries grows to LINERETRYMAX: 60 s unless set; 5 keeps
// a try every 5 s after the last ended.
TEST_F(HungServerTest, the_pause_between_tries_grows_up_to_lineretrymax) {
    const struct {
        const char* key;
        std::vector<int64_t> pauses_ms;  // from a try's end to the next
    } cases[] = {
        {"", {5000, 10000, 20000, 40000, 60000, 60000}},
        {"LINERETRYMAX=5\r\n", {5000, 5000, 5000, 5000, 5000, 5000}},
        {"LINERETRYMAX=15\r\n", {5000, 10000, 15000, 15000, 15000, 15000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        TearDown();
        SetUp();
        FullBacklogListener server;
        ASSERT_GT(server.port, 0);
        attach_hung("tcp:", server.port);
        EXPECT_EQ(run_until_quit(std::string(NC1_ON_HUNG_SERVER) + "SOUND=0\r\n" + c.key, 260000), 0);
        ASSERT_GT(tries_ms.size(), c.pauses_ms.size());
        for (size_t i = 0; i < c.pauses_ms.size(); ++i)
            EXPECT_NEAR(tries_ms[i + 1] - tries_ms[i], 5000 + c.pauses_ms[i], 20) << "after try " << i + 1;
    }
}

// RFC 2217 servers that never finish the negotiation: silent, a
// subnegotiation opened and never closed, an option of a megabyte. Each try
// is given up after 3 s on the clock, and a reception at 115200 on another
// line meanwhile loses nothing.
TEST_F(HungServerTest, a_reception_at_115200_loses_nothing_while_a_server_stalls_its_negotiation) {
    const std::string open_sb = "\xff\xfa\x2c\x65\x00";  // IAC SB COM-PORT-OPTION NOTIFY-LINESTATE ...
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"silent", ""},
        {"subnegotiation never closed", open_sb},
        {"an option of 1 MB", open_sb + std::string(1 << 20, 'x')},
    };
    std::string text = "%\nO3002 (LONG)\n";
    for (int i = 0; i < 4000; ++i) text += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i * 2) + ".5 F300\n";
    text += "M30\n%";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SilentServer server;
        ASSERT_GT(server.port, 0);
        attach_hung("rfc2217:", server.port);
        // Each connection gets the script, as fast as the station takes it.
        std::atomic<bool> done{false};
        std::thread acceptor([&] {
            std::vector<size_t> sent;
            while (!done) {
                pollfd p{server.fd, POLLIN, 0};
                if (poll(&p, 1, 5) == 1) {
                    server.accepted.push_back(accept4(server.fd, nullptr, nullptr, SOCK_NONBLOCK));
                    sent.push_back(0);
                }
                for (size_t i = 0; i < server.accepted.size(); ++i) {
                    if (sent[i] >= c.script.size()) continue;
                    ssize_t n = send(server.accepted[i], c.script.data() + sent[i], c.script.size() - sent[i],
                                     MSG_NOSIGNAL);
                    if (n > 0) sent[i] += size_t(n);
                    else if (n < 0 && errno != EAGAIN) sent[i] = c.script.size();
                }
            }
        });
        test_host_at(500, [this, text] { test_nc_punch(nc_[2], bytes_of(text)); });
        const std::string config = std::string(NC1_ON_HUNG_SERVER) + FAST_NCS + "NC2RECEIVE=1\r\n";
        EXPECT_EQ(run_until_quit(config, 30000), 0);
        done = true;
        acceptor.join();
        std::string stored;
        for (char ch : text) stored += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(read_file("received/nc2/o3002.nc"), stored + "\r\n");
        const std::vector<std::string> status = logged("STATUS");
        EXPECT_NE(std::find_if(status.begin(), status.end(),
                               [](const std::string& s) {
                                   return s.rfind("Received O3002", 0) == 0 && s.find(", 0 errors") != std::string::npos;
                               }),
                  status.end());
        const std::vector<std::string> warnings = logged("WARNING");
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Unable to open serial port. COM1"), 1);
        EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                               [](const std::string& s) { return s.find("no answer to the COM-PORT-OPTION") != std::string::npos; }),
                  warnings.end());
        // Given up 3 s after each try began, then tried again.
        ASSERT_GE(tries_ms.size(), 2u);
        EXPECT_NEAR(tries_ms[1] - tries_ms[0], 3000 + 5000, 20);
    }
}

// The 850 ms of a reception cue run the passes in their pauses: a
// background transfer at 115200 drains its 8 KB ring in 0.7 s without them.
TEST_F(HungServerTest, a_background_transfer_at_115200_is_fed_through_a_reception_cue) {
    test_nc_detach_all();
    for (int com = 1; com <= 4; ++com) nc_[com] = test_nc_attach(com);
    const std::string part = program("O2002", "PART-2", 4000);  // 80 KB, 7 s at 115200
    write_file("progs/part2.nc", part);
    test_host_type_key(KEY_DOWN);
    test_host_type_key(KEY_ENTER);
    test_host_type_text("PART-2");
    test_host_type_key(KEY_DOWN);
    test_host_type_key(KEY_ENTER);
    // MILL-A punches a short program two seconds into the transfer.
    test_host_at(3000, [this] { test_nc_punch(nc_[1], bytes_of("%\nO1001 (SHORT)\nG0 X1\nM30\n%")); });
    const std::string config = "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1RECEIVE=1\r\n"
                               "NC2NAME=MILL-B\r\nNC2COMM=2\r\nNC2BAUD=115200\r\nNC2DATA=8\r\nNC2PARITY=0\r\n"
                               "NC2BACKGROUND=1\r\nSOUND=1\r\n";
    EXPECT_EQ(run_until_quit(config, 15000), 0);
    EXPECT_EQ(test_nc_received_text(nc_[2]), sent_for(part));
    // The reception's cue sounded while MILL-B was being fed.
    const std::vector<ToneEvent>& tones = test_host_tones();
    int64_t cue_from_ms = -1, cue_to_ms = -1;
    for (size_t i = 0; i + 2 < tones.size(); ++i)
        if (tones[i].freq == 500 && tones[i + 2].freq == 800 && cue_from_ms < 0) {
            cue_from_ms = tones[i].ms;
            cue_to_ms = tones[i].ms + 550;
        }
    ASSERT_GT(cue_from_ms, 0) << heard_cues();
    const auto& times = test_nc_receive_times_us(nc_[2]);
    ASSERT_LT(times.front(), cue_from_ms * 1000);
    ASSERT_GT(times.back(), cue_to_ms * 1000);
    int64_t gap = 0;
    for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
    EXPECT_LT(gap, 100000) << "MILL-B stood still for " << gap << " us";
}

}  // namespace

namespace {

// A background transfer to an NC whose device server takes no connection:
// it waits in its connecting phase while the menus go on, then ends as one
// whose line could not be opened, logged, signalled and audited.
TEST_F(HungServerTest, a_background_transfer_on_a_line_that_never_connects_ends_as_not_opened) {
    FullBacklogListener server;
    ASSERT_GT(server.port, 0);
    attach_hung("tcp:", server.port);
    write_file("progs/part1.nc", program("O1001", "PART-1", 10));
    for (int key : {int(KEY_ENTER), int('P'), int(KEY_DOWN), int(KEY_ENTER)}) test_host_type_key(key);
    for (int64_t t = 2000; t < 7000; t += 600) down_key_at(t);
    const std::string config = "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1BACKGROUND=1\r\nNC2NAME=MILL-B\r\nNC2COMM=2\r\n"
                               "SOUND=1\r\nAUDIT=1\r\n";
    EXPECT_EQ(run_until_quit(config, 12000), 0);
    for (size_t i = 0; i < after_.size(); ++i) EXPECT_TRUE(before_[i] != after_[i]) << "key " << i << " not shown";
    const std::vector<std::string> warnings = logged("WARNING");
    const std::string tag = " (\"MILL-A\" on COM1)";
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Unable to open serial port. COM1" + tag), warnings.end());
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Serial line: tcp:127.0.0.1:" + std::to_string(server.port) + ": Connection timed out" + tag),
              warnings.end());
    EXPECT_NE(read_file("audit.txt").find("\tline lost"), std::string::npos) << read_file("audit.txt");
    EXPECT_NE(heard_cues().find('W'), std::string::npos) << heard_cues();
    EXPECT_EQ(logged_second("Unable to open serial port. COM1") - logged_second("Transfering \"PART-1\""), 5);
}

}  // namespace
