// ncsim: a simulated NC at the far end of a serial line. It takes bytes at
// the line rate, keeps them in a receive buffer that it works off at its own
// pace, sends XOFF at a high-water mark and XON at a low-water mark, stores
// every program it receives and reports what it measured. One thread, one
// poll loop; it ends on a signal, on hang-up when asked, after an idle time,
// or after a given number of programs. With --punch it also plays the
// operator who punches a program out at the controller: the file goes to the
// station at the line rate, held by the station's XOFF until its XON. With
// --request it punches a request program and waits for the station's answer.
// As a drip-fed NC it holds the sender in XOFF for a while at given program
// lines (a feed hold), and it can stop reading after M30, as controllers do
// that end a drip-feed there (holding XOFF for good, or dropping the line).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint8_t XON = 0x11, XOFF = 0x13;

struct Options {
    bool pty = false;
    std::string link;
    std::string device;
    int tcp_port = 0;
    std::string bind_address = "127.0.0.1";
    long baud = 9600;
    int data_bits = 7;
    char parity = 'E';
    int stop_bits = 1;
    long buffer = 1024;
    double rate = 0;  // characters a second worked off; 0: at once
    long high = -1, low = -1;
    std::string out;
    std::string report;
    double idle_timeout = 600;
    bool exit_on_hangup = false;
    long programs = 0;
    bool parent_death = false;
    bool quiet = false;
    bool verbose = false;
    std::string punch;              // program file to punch
    double punch_after = 0;         // seconds after start
    bool punch_on_usr1 = false;     // start when SIGUSR1 comes instead
    long leader = 0;                // NULs before and after
    std::string line_end = "lf";    // lf, crlf, lfcrcr
    std::string end_marker = "%";   // %, etx, eot, silence
    long overshoot = 0;             // characters sent after an XOFF, 0 to 10
    bool exit_after_punch = false;
    std::string handshake = "xon";  // xon, rts (RTS/CTS) or dtr (DTR/DSR): how it holds the sender
    int rts = -1, dtr = -1;         // modem outputs at the start: 1 raised, 0 dropped, -1 as found
    std::string request;            // the part asked for; DIR or DIRLIST: a listing
    long request_number = 9999;
    double answer_timeout = 30;     // seconds after the request's end
    struct FeedHold {
        long line;       // the program line, counted from 1 without blank lines
        double seconds;
    };
    std::vector<FeedHold> feed_holds;
    std::string stop_at_m30;        // "", xoff or hangup
};

const char* USAGE =
    "usage: ncsim [--pty [--link NAME] | --device PATH | --tcp PORT [--bind ADDR]] [options]\n"
    "The far end of a serial line, played as an NC controller would.\n"
    "  --pty              create a pseudo-terminal (the default); its slave's path is\n"
    "                     printed as the first line on standard output\n"
    "  --link NAME        also make NAME a symbolic link to the slave (removed at the end);\n"
    "                     --pty NAME does the same\n"
    "  --device PATH      use this serial device instead\n"
    "  --tcp PORT         listen on this TCP port (raw, like a serial device server)\n"
    "  --bind ADDR        address to listen on (default 127.0.0.1)\n"
    "  --baud N           line rate in bits per second (default 9600)\n"
    "  --framing DPS      data bits 5-8, parity N/E/O, stop bits 1-2 (default 7E1)\n"
    "  --buffer N         receive buffer size in bytes (default 1024)\n"
    "  --rate CPS         characters a second the NC works off its buffer (default: at once)\n"
    "  --high N           send XOFF when the buffer holds N bytes (default 3/4 of it)\n"
    "  --low N            send XON when it is down to N bytes (default 1/4 of it)\n"
    "  --out DIR          write every received program (up to its '%') to DIR\n"
    "  --report FILE      write the figures to FILE as key=value lines\n"
    "  --idle-timeout S   end after S seconds without a byte (default 600, 0 never);\n"
    "                     also --idle-exit S\n"
    "  --exit-on-hangup   end when the other side closes the line\n"
    "  --programs N       end after N programs\n"
    "  --parent-death     end when the process that started ncsim ends\n"
    "  --quiet            no report on standard error\n"
    "  --verbose          a line on standard error for every XOFF and XON\n"
    "  --punch FILE       punch FILE to the station at the line rate, obeying its XOFF\n"
    "                     and XON; what was sent is reported with the rest\n"
    "  --punch-after S    start punching S seconds after ncsim started (default 0)\n"
    "  --punch-on-usr1    start punching when ncsim gets SIGUSR1, not after a time\n"
    "  --leader N         N NUL characters before the program and after it (default 0)\n"
    "  --line-end STYLE   lf, crlf or lfcrcr (default lf); the file's own CRs are dropped\n"
    "  --end MARKER       %, etx, eot or silence (default %): with another than %, the\n"
    "                     program's closing '%' line is left out and the marker sent\n"
    "  --overshoot N      characters still sent after an XOFF, 0 to 10 (default 0)\n"
    "  --exit-after-punch end once the program is punched\n"
    "  --handshake KIND   xon (default): XOFF and XON at the water marks; rts: drop and\n"
    "                     raise RTS instead (the station's CTS); dtr: DTR (its DSR).\n"
    "                     Needs a serial device with modem lines (a pty has none)\n"
    "  --rts on|off       raise or drop RTS at the start; --dtr on|off the same for DTR\n"
    "  --request NAME     punch a request program (O9999 with (PRG=NAME); DIR or DIRLIST\n"
    "                     asks for a listing), then take the station's answer: its\n"
    "                     lines are printed and it is written to --out; ends with 0\n"
    "                     when an answer came, 1 when none did\n"
    "  --request-number N the request program's O number (default 9999)\n"
    "  --answer-timeout S seconds to wait for the answer after the request (default 30)\n"
    "  --feed-hold L:S    a feed hold: once program line L (blank lines not counted,\n"
    "                     from 1 again after each '%') has come, XOFF for S seconds\n"
    "                     with the buffer not worked off meanwhile; may be repeated\n"
    "  --stop-at-m30 HOW  after the line end of an M30 line, read no more: xoff holds\n"
    "                     the sender in XOFF for good, hangup drops the line and ends\n";

[[noreturn]] void usage_error(const char* what) {
    fprintf(stderr, "ncsim: %s\n%s", what, USAGE);
    exit(2);
}

bool parse_long(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || !*s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(("missing value for " + a).c_str());
            return argv[++i];
        };
        long n = 0;
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            exit(0);
        } else if (a == "--pty") {
            o.pty = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') o.link = argv[++i];  // --pty NAME: with a link
        } else if (a == "--link") {
            o.link = value();
        } else if (a == "--device") {
            o.device = value();
        } else if (a == "--tcp") {
            if (!parse_long(value(), 1, 65535, &n)) usage_error("--tcp needs a port 1 to 65535");
            o.tcp_port = int(n);
        } else if (a == "--bind") {
            o.bind_address = value();
        } else if (a == "--baud") {
            if (!parse_long(value(), 50, 4000000, &o.baud)) usage_error("--baud needs a rate");
        } else if (a == "--framing") {
            const char* f = value();
            if (strlen(f) != 3 || f[0] < '5' || f[0] > '8' || !strchr("NEOneo", f[1]) || (f[2] != '1' && f[2] != '2'))
                usage_error("--framing is like 7E1 or 8N2");
            o.data_bits = f[0] - '0';
            o.parity = char(toupper(f[1]));
            o.stop_bits = f[2] - '0';
        } else if (a == "--buffer") {
            if (!parse_long(value(), 1, 1 << 24, &o.buffer)) usage_error("--buffer needs a size");
        } else if (a == "--rate") {
            char* end = nullptr;
            const char* v = value();
            o.rate = strtod(v, &end);
            if (*end || o.rate < 0) usage_error("--rate needs characters a second");
        } else if (a == "--high") {
            if (!parse_long(value(), 1, 1 << 24, &o.high)) usage_error("--high needs a count");
        } else if (a == "--low") {
            if (!parse_long(value(), 0, 1 << 24, &o.low)) usage_error("--low needs a count");
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--report") {
            o.report = value();
        } else if (a == "--idle-timeout" || a == "--idle-exit") {
            char* end = nullptr;
            o.idle_timeout = strtod(value(), &end);
            if (*end || o.idle_timeout < 0) usage_error("--idle-timeout needs seconds");
        } else if (a == "--exit-on-hangup") {
            o.exit_on_hangup = true;
        } else if (a == "--programs") {
            if (!parse_long(value(), 1, 1000000, &o.programs)) usage_error("--programs needs a count");
        } else if (a == "--parent-death") {
            o.parent_death = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--punch") {
            o.punch = value();
        } else if (a == "--punch-after") {
            char* end = nullptr;
            o.punch_after = strtod(value(), &end);
            if (*end || o.punch_after < 0) usage_error("--punch-after needs seconds");
        } else if (a == "--punch-on-usr1") {
            o.punch_on_usr1 = true;
        } else if (a == "--leader") {
            if (!parse_long(value(), 0, 100000, &o.leader)) usage_error("--leader needs a count");
        } else if (a == "--line-end") {
            o.line_end = value();
            if (o.line_end != "lf" && o.line_end != "crlf" && o.line_end != "lfcrcr")
                usage_error("--line-end is lf, crlf or lfcrcr");
        } else if (a == "--end") {
            o.end_marker = value();
            if (o.end_marker != "%" && o.end_marker != "etx" && o.end_marker != "eot" && o.end_marker != "silence")
                usage_error("--end is %, etx, eot or silence");
        } else if (a == "--overshoot") {
            if (!parse_long(value(), 0, 10, &o.overshoot)) usage_error("--overshoot needs 0 to 10");
        } else if (a == "--exit-after-punch") {
            o.exit_after_punch = true;
        } else if (a == "--handshake") {
            o.handshake = value();
            if (o.handshake != "xon" && o.handshake != "rts" && o.handshake != "dtr")
                usage_error("--handshake is xon, rts or dtr");
        } else if (a == "--rts" || a == "--dtr") {
            std::string v = value();
            if (v != "on" && v != "off") usage_error((a + " is on or off").c_str());
            (a == "--rts" ? o.rts : o.dtr) = v == "on" ? 1 : 0;
        } else if (a == "--request") {
            o.request = value();
            if (o.request.empty() || o.request.find_first_of("()%\r\n") != std::string::npos)
                usage_error("--request needs a part name without ( ) or %");
        } else if (a == "--request-number") {
            if (!parse_long(value(), 1, 99999, &o.request_number)) usage_error("--request-number needs 1 to 99999");
        } else if (a == "--feed-hold") {
            std::string v = value();
            char* end = nullptr;
            long line = strtol(v.c_str(), &end, 10);
            double seconds = *end == ':' ? strtod(end + 1, &end) : -1;
            if (*end || line < 1 || seconds < 0) usage_error("--feed-hold is LINE:SECONDS, like 120:30");
            o.feed_holds.push_back({line, seconds});
        } else if (a == "--stop-at-m30") {
            o.stop_at_m30 = value();
            if (o.stop_at_m30 != "xoff" && o.stop_at_m30 != "hangup") usage_error("--stop-at-m30 is xoff or hangup");
        } else if (a == "--answer-timeout") {
            char* end = nullptr;
            o.answer_timeout = strtod(value(), &end);
            if (*end || o.answer_timeout <= 0) usage_error("--answer-timeout needs seconds");
        } else {
            usage_error(("unknown option " + a).c_str());
        }
    }
    int kinds = (o.pty ? 1 : 0) + (o.device.empty() ? 0 : 1) + (o.tcp_port ? 1 : 0);
    if (kinds > 1) usage_error("choose one of --pty, --device and --tcp");
    if (!o.request.empty() && !o.punch.empty()) usage_error("--request and --punch do not go together");
    if (kinds == 0) o.pty = true;
    if (!o.link.empty() && !o.pty) usage_error("--link goes with --pty");
    if (o.high < 0) o.high = o.buffer * 3 / 4 > 0 ? o.buffer * 3 / 4 : 1;
    if (o.low < 0) o.low = o.buffer / 4;
    if (o.high > o.buffer || o.low >= o.high) usage_error("need --low < --high <= --buffer");
    return o;
}

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }
volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) { usr1_seen = 1; }

speed_t speed_code(long bps) {
    struct {
        long bps;
        speed_t code;
    } table[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
                 {19200, B19200}, {38400, B38400}, {57600, B57600},   {115200, B115200},
                 {300, B300},     {600, B600},     {230400, B230400}, {110, B110}};
    for (auto& t : table)
        if (t.bps == bps) return t.code;
    return B9600;
}

bool apply_termios(int fd, const Options& o, termios* saved) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    if (saved) *saved = t;
    cfmakeraw(&t);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag |= o.data_bits == 5 ? CS5 : o.data_bits == 6 ? CS6 : o.data_bits == 7 ? CS7 : CS8;
    if (o.parity == 'E') t.c_cflag |= PARENB;
    if (o.parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (o.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed_code(o.baud));
    cfsetospeed(&t, speed_code(o.baud));
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

struct Stats {
    long long bytes = 0;
    long long kept = 0;
    long long programs = 0;
    long long overruns = 0;
    long long xoffs = 0;
    long long overshoot_total = 0;
    long long overshoot_max = 0;
    long long overshoot_raw_max = 0;  // before ncsim's own delay is taken off
    // Bytes after an XOFF less those already waiting for ncsim when it sent
    // it (in the kernel, or read with the byte that crossed the mark): what
    // the sender wrote once the XOFF was on its way.
    long long sent_after_total = 0;
    long long sent_after_max = 0;
    int64_t first_ns = 0, last_ns = 0;
};

struct Nc {
    Options o;
    int64_t ct_ns = 0;
    int fd = -1;          // the line
    int slave_hold = -1;  // pty: our own slave descriptor while nobody else has it
    int listen_fd = -1;
    std::string slave_path;
    termios device_saved{};
    bool device_saved_valid = false;

    int64_t wire_free_ns = 0;  // when the next character can have arrived
    double held = 0;           // bytes in the receive buffer
    int64_t worked_ns = 0;     // buffer worked off up to here
    bool xoff_sent = false;
    long long overshoot = 0;
    long long excused = 0;  // characters the wire brought while ncsim was late with the XOFF
    long long in_hand = 0;  // bytes read together with the one being taken, still to come
    long long waiting_at_xoff = 0;
    bool seen_data = false;
    int64_t last_activity_ns = 0;
    std::string program;
    std::string last_program;  // the last one received whole
    long long programs_at_punch_end = 0;
    Stats st;

    // Drip-feed.
    long line_no = 0;            // program lines come so far, blank ones left out
    std::string line;            // the line coming in
    int64_t feed_hold_until = 0; // the machine stands still until then
    long long feed_holds = 0;
    bool stopped = false;        // read no more (--stop-at-m30 xoff)
    bool dropped = false;        // hang up now (--stop-at-m30 hangup)

    // Punching.
    std::string punch;       // the bytes as they go on the wire
    size_t punched = 0;
    bool punching = false;   // started and not yet through
    int64_t punch_start_ns = 0;
    int64_t punch_next_ns = 0;  // when the next character may start
    int64_t punch_end_ns = 0;
    bool punch_held = false;
    long punch_budget = 0;
    long long punch_after_xoff = 0, punch_after_xoff_max = 0, punch_xoffs = 0;
    double punch_end_real = 0;
};

// The file as the controller punches it: leader, lines with the chosen line
// end, the end marker, trailer.
void build_punch(Nc& nc, const std::string& text);
bool load_punch(Nc& nc) {
    FILE* f = fopen(nc.o.punch.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "ncsim: %s: %s\n", nc.o.punch.c_str(), strerror(errno));
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    build_punch(nc, text);
    return true;
}

// The request program, punched as a file would be.
void load_request(Nc& nc) {
    // A control's keyboard has capitals only.
    std::string n = nc.o.request;
    for (char& c : n)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    const bool listing = n == "DIR";
    std::string text = "%\nO" + std::to_string(nc.o.request_number) + "\n" + (listing ? "(DIR)" : "(PRG=" + n + ")") + "\nM30\n%\n";
    build_punch(nc, text);
}

void build_punch(Nc& nc, const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (nc.o.end_marker != "%" && !lines.empty() && lines.back() == "%") lines.pop_back();
    const std::string end = nc.o.line_end == "crlf" ? "\r\n" : nc.o.line_end == "lfcrcr" ? "\n\r\r" : "\n";
    std::string& p = nc.punch;
    p.assign(size_t(nc.o.leader), '\0');
    for (size_t i = 0; i < lines.size(); ++i) {
        p += lines[i];
        // The closing '%' ends the program: no line end after it.
        if (!(i + 1 == lines.size() && lines[i] == "%")) p += end;
    }
    if (nc.o.end_marker == "etx") p += '\x03';
    if (nc.o.end_marker == "eot") p += '\x04';
    p.append(size_t(nc.o.leader), '\0');
}

// Sends the next punched character when its time has come and the station
// lets it. Returns when it wants to be called again (INT64_MAX: not before
// something arrives).
int64_t punch_step(Nc& nc, int64_t now) {
    if (!nc.punching || nc.fd < 0) return INT64_MAX;
    if (nc.punch_held && nc.punch_budget <= 0) return INT64_MAX;
    if (now < nc.punch_next_ns) return nc.punch_next_ns;
    uint8_t b = uint8_t(nc.punch[nc.punched]);
    ssize_t w = write(nc.fd, &b, 1);
    if (w != 1) return now + nc.ct_ns;  // the kernel is full: try again shortly
    if (nc.punch_held) {
        --nc.punch_budget;
        if (++nc.punch_after_xoff > nc.punch_after_xoff_max) nc.punch_after_xoff_max = nc.punch_after_xoff;
    }
    // Deadlines, not sleeps: back to back, never catching up a burst.
    nc.punch_next_ns += nc.ct_ns;
    if (now - nc.punch_next_ns > nc.ct_ns) nc.punch_next_ns = now + nc.ct_ns;
    if (++nc.punched >= nc.punch.size()) {
        nc.punching = false;
        nc.punch_end_ns = nc.punch_next_ns;
        nc.programs_at_punch_end = nc.st.programs;
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        // When the last character is through, on the calendar clock, which
        // file times are on.
        nc.punch_end_real = double(real.tv_sec) + double(real.tv_nsec) / 1e9 + double(nc.punch_end_ns - now) / 1e9;
        if (!nc.o.quiet)
            fprintf(stderr, "ncsim: punched %zu bytes of %s\n", nc.punched,
                    nc.o.request.empty() ? nc.o.punch.c_str() : "the request");
        return INT64_MAX;
    }
    return nc.punch_next_ns;
}

// The station's flow control while punching.
bool punch_flow(Nc& nc, uint8_t b) {
    if (nc.punch.empty() || (b != XON && b != XOFF)) return false;
    if (b == XOFF && !nc.punch_held) {
        nc.punch_held = true;
        nc.punch_budget = nc.o.overshoot;
        nc.punch_after_xoff = 0;
        ++nc.punch_xoffs;
        if (nc.o.verbose) fprintf(stderr, "ncsim: XOFF from the station at punched byte %zu\n", nc.punched);
    } else if (b == XON && nc.punch_held) {
        nc.punch_held = false;
        if (nc.o.verbose) fprintf(stderr, "ncsim: XON from the station at punched byte %zu\n", nc.punched);
    }
    return true;
}

void send_byte(Nc& nc, uint8_t b) {
    for (int i = 0; i < 100; ++i) {
        ssize_t n = write(nc.fd, &b, 1);
        if (n == 1) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{nc.fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

void write_program(Nc& nc, bool partial) {
    bool blank = nc.program.find_first_not_of("\r\n %") == std::string::npos;
    if (!blank) {
        ++nc.st.programs;
        if (!partial) nc.last_program = nc.program;
        if (!nc.o.out.empty()) {
            char name[64];
            snprintf(name, sizeof name, "program-%03lld.%s", nc.st.programs, partial ? "partial" : "nc");
            std::string path = nc.o.out + "/" + name;
            FILE* f = fopen(path.c_str(), "wb");
            if (!f || fwrite(nc.program.data(), 1, nc.program.size(), f) != nc.program.size())
                fprintf(stderr, "ncsim: cannot write %s: %s\n", path.c_str(), strerror(errno));
            if (f) fclose(f);
        }
    }
    nc.program.clear();
}

// The bytes after an XOFF, less those the wire brought while ncsim itself
// was late in sending it: a sender cannot heed an XOFF before it is sent.
void record_overshoot(Nc& nc) {
    long long n = nc.overshoot > nc.excused ? nc.overshoot - nc.excused : 0;
    nc.st.overshoot_total += n;
    if (n > nc.st.overshoot_max) nc.st.overshoot_max = n;
    if (nc.overshoot > nc.st.overshoot_raw_max) nc.st.overshoot_raw_max = nc.overshoot;
    long long sent = nc.overshoot > nc.waiting_at_xoff ? nc.overshoot - nc.waiting_at_xoff : 0;
    nc.st.sent_after_total += sent;
    if (sent > nc.st.sent_after_max) nc.st.sent_after_max = sent;
}

// A modem output of ncsim's line up or down; a pty has none, said once.
void set_modem_line(Nc& nc, int bit, bool up) {
    static bool told;
    if (ioctl(nc.fd, up ? TIOCMBIS : TIOCMBIC, &bit) != 0 && !told) {
        told = true;
        fprintf(stderr, "ncsim: the line has no modem lines (%s)\n", strerror(errno));
    }
}

// Holds the sender: XOFF, or the handshake line dropped.
void hold_sender(Nc& nc, bool hold) {
    if (nc.o.handshake == "rts") set_modem_line(nc, TIOCM_RTS, !hold);
    else if (nc.o.handshake == "dtr") set_modem_line(nc, TIOCM_DTR, !hold);
    else send_byte(nc, hold ? XOFF : XON);
}

// Whether the words of a block hold M30 (M30, M030, N100 M30; not M300).
bool has_m30(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != 'M' && line[i] != 'm') continue;
        if (i > 0 && std::isalpha(static_cast<unsigned char>(line[i - 1]))) continue;
        size_t j = i + 1;
        while (j < line.size() && line[j] == '0') ++j;
        if (line.compare(j, 2, "30") == 0 && (j + 2 >= line.size() || !std::isdigit(static_cast<unsigned char>(line[j + 2]))))
            return true;
    }
    return false;
}

// A line end or '%' came: the feed holds, and the stop after M30.
void program_line(Nc& nc, uint8_t b, int64_t now) {
    if (b == '%') {
        nc.line_no = 0;
        nc.line.clear();
        return;
    }
    if (b != '\n') {
        if (b != '\r' && nc.line.size() < 256) nc.line += char(b);
        return;
    }
    const bool blank = nc.line.find_first_not_of(" \t") == std::string::npos;
    const bool m30 = has_m30(nc.line);
    nc.line.clear();
    if (blank) return;
    ++nc.line_no;
    for (const Options::FeedHold& h : nc.o.feed_holds) {
        if (h.line != nc.line_no) continue;
        nc.feed_hold_until = now + int64_t(h.seconds * 1e9);
        ++nc.feed_holds;
        if (nc.o.verbose) fprintf(stderr, "ncsim: feed hold at line %ld for %.1f s\n", h.line, h.seconds);
        if (!nc.xoff_sent) {
            hold_sender(nc, true);
            nc.xoff_sent = true;
            nc.overshoot = 0;
            const int64_t late_ns = mono_ns() - now;
            nc.excused = late_ns > 0 ? late_ns / nc.ct_ns : 0;
            nc.waiting_at_xoff = nc.in_hand;
            ++nc.st.xoffs;
        }
    }
    if (m30 && !nc.o.stop_at_m30.empty()) {
        if (nc.o.verbose) fprintf(stderr, "ncsim: M30 at line %ld: reading no more (%s)\n", nc.line_no, nc.o.stop_at_m30.c_str());
        if (nc.o.stop_at_m30 == "hangup") {
            nc.dropped = true;
        } else {
            if (!nc.xoff_sent) hold_sender(nc, true);
            nc.stopped = true;
        }
    }
}

void work_off(Nc& nc, int64_t now) {
    if (now < nc.feed_hold_until || nc.stopped) {
        nc.worked_ns = now;  // the machine stands still: nothing is worked off
        return;
    }
    if (nc.o.rate <= 0) {
        nc.held = 0;
    } else if (now > nc.worked_ns) {
        nc.held -= double(now - nc.worked_ns) * nc.o.rate / 1e9;
        if (nc.held < 0) nc.held = 0;
    }
    nc.worked_ns = now;
    if (nc.xoff_sent && nc.held <= double(nc.o.low)) {
        hold_sender(nc, false);
        if (nc.o.verbose) fprintf(stderr, "ncsim: XON, %lld bytes came after the XOFF\n", nc.overshoot);
        nc.xoff_sent = false;
        record_overshoot(nc);
    }
}

void take_byte(Nc& nc, uint8_t b, int64_t end_ns) {
    b &= uint8_t(0xFF >> (8 - nc.o.data_bits));
    if (!nc.st.bytes) nc.st.first_ns = end_ns;
    nc.st.last_ns = end_ns;
    ++nc.st.bytes;
    if (nc.xoff_sent) ++nc.overshoot;
    if (nc.held + 1 > double(nc.o.buffer)) {
        ++nc.st.overruns;  // lost, as a full NC buffer loses it
    } else {
        nc.held += 1;
        ++nc.st.kept;
        nc.program += char(b);
        if (b == '%') write_program(nc, false);
        if (!nc.o.feed_holds.empty() || !nc.o.stop_at_m30.empty()) program_line(nc, b, end_ns);
    }
    if (!nc.xoff_sent && nc.held >= double(nc.o.high)) {
        // Looked at before the XOFF goes: what waits then was surely sent before it.
        int waiting = 0;  // sent before the XOFF, not yet taken: the wire's pace holds it back
        if (ioctl(nc.fd, FIONREAD, &waiting) != 0) waiting = 0;
        nc.waiting_at_xoff = waiting + nc.in_hand;
        hold_sender(nc, true);
        int64_t late_ns = mono_ns() - end_ns;
        if (nc.o.verbose) {
            fprintf(stderr, "ncsim: XOFF at byte %lld, %lld us after it arrived, %d more waiting in the kernel\n",
                    nc.st.bytes, (long long)(late_ns / 1000), waiting);
        }
        nc.xoff_sent = true;
        nc.overshoot = 0;
        nc.excused = late_ns > 0 ? late_ns / nc.ct_ns : 0;
        ++nc.st.xoffs;
    }
}

// When the held bytes will be down to the low-water mark.
int64_t xon_due_ns(const Nc& nc) {
    if (!nc.xoff_sent || nc.stopped) return INT64_MAX;
    if (nc.o.rate <= 0) return nc.feed_hold_until > nc.worked_ns ? nc.feed_hold_until : INT64_MAX;
    if (nc.feed_hold_until > nc.worked_ns) {
        double excess = nc.held - double(nc.o.low);
        return nc.feed_hold_until + (excess <= 0 ? 0 : int64_t(excess * 1e9 / nc.o.rate) + 1);
    }
    double excess = nc.held - double(nc.o.low);
    return nc.worked_ns + (excess <= 0 ? 0 : int64_t(excess * 1e9 / nc.o.rate) + 1);
}

bool open_line(Nc& nc) {
    const Options& o = nc.o;
    if (o.pty) {
        nc.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (nc.fd < 0 || grantpt(nc.fd) != 0 || unlockpt(nc.fd) != 0) {
            fprintf(stderr, "ncsim: cannot create a pty: %s\n", strerror(errno));
            return false;
        }
        nc.slave_path = ptsname(nc.fd);
        // Holding the slave keeps its settings and spares us hang-ups before
        // the station has opened it.
        nc.slave_hold = open(nc.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (nc.slave_hold < 0 || !apply_termios(nc.slave_hold, o, nullptr)) {
            fprintf(stderr, "ncsim: cannot set up %s: %s\n", nc.slave_path.c_str(), strerror(errno));
            return false;
        }
        if (!o.link.empty()) {
            struct stat sb {};
            if (lstat(o.link.c_str(), &sb) == 0) {
                if (!S_ISLNK(sb.st_mode)) {
                    fprintf(stderr, "ncsim: %s exists and is not a link; not replacing it\n", o.link.c_str());
                    return false;
                }
                unlink(o.link.c_str());
            }
            if (symlink(nc.slave_path.c_str(), o.link.c_str()) != 0) {
                fprintf(stderr, "ncsim: cannot link %s: %s\n", o.link.c_str(), strerror(errno));
                return false;
            }
        }
        printf("%s\n", nc.slave_path.c_str());
        fflush(stdout);
        return true;
    }
    if (!o.device.empty()) {
        nc.fd = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (nc.fd < 0) {
            fprintf(stderr, "ncsim: %s: %s\n", o.device.c_str(), strerror(errno));
            return false;
        }
        if (!apply_termios(nc.fd, o, &nc.device_saved)) {
            fprintf(stderr, "ncsim: %s: %s\n", o.device.c_str(), strerror(errno));
            return false;
        }
        nc.device_saved_valid = true;
        if (o.rts >= 0) set_modem_line(nc, TIOCM_RTS, o.rts == 1);
        if (o.dtr >= 0) set_modem_line(nc, TIOCM_DTR, o.dtr == 1);
        return true;
    }
    nc.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(nc.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o.tcp_port));
    if (inet_pton(AF_INET, o.bind_address.c_str(), &a.sin_addr) != 1) {
        fprintf(stderr, "ncsim: %s: not an IPv4 address\n", o.bind_address.c_str());
        return false;
    }
    if (bind(nc.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(nc.listen_fd, 1) != 0) {
        fprintf(stderr, "ncsim: %s:%d: %s\n", o.bind_address.c_str(), o.tcp_port, strerror(errno));
        return false;
    }
    printf("tcp:%s:%d\n", o.bind_address.c_str(), o.tcp_port);
    fflush(stdout);
    return true;
}

void report(const Nc& nc) {
    const Stats& s = nc.st;
    double span = s.bytes ? double(s.last_ns - s.first_ns + nc.ct_ns) : 0;
    double throughput = span > 0 ? double(s.bytes) * double(nc.ct_ns) / span : 0;
    double mean = s.xoffs ? double(s.overshoot_total) / double(s.xoffs) : 0;
    if (!nc.o.quiet && !nc.punch.empty())
        fprintf(stderr, "ncsim: punched %zu of %zu bytes, %lld XOFF from the station, at most %lld bytes after one\n",
                nc.punched, nc.punch.size(), nc.punch_xoffs, nc.punch_after_xoff_max);
    if (!nc.o.quiet) {
        fprintf(stderr, "ncsim: %lld bytes, %lld programs, %.2f s at %ld %d%c%d\n", s.bytes, s.programs, span / 1e9,
                nc.o.baud, nc.o.data_bits, nc.o.parity, nc.o.stop_bits);
        fprintf(stderr, "ncsim: throughput %.4f of the line rate\n", throughput);
        fprintf(stderr, "ncsim: %lld XOFF, overshoot max %lld (%lld with ncsim's own delay) mean %.2f bytes, %lld overruns\n",
                s.xoffs, s.overshoot_max, s.overshoot_raw_max, mean, s.overruns);
    }
    if (!nc.o.report.empty()) {
        FILE* f = fopen(nc.o.report.c_str(), "w");
        if (!f) {
            fprintf(stderr, "ncsim: cannot write %s: %s\n", nc.o.report.c_str(), strerror(errno));
            return;
        }
        fprintf(f, "bytes=%lld\nkept=%lld\nprograms=%lld\nseconds=%.6f\nbps=%ld\nchar_time_us=%.3f\n", s.bytes, s.kept,
                s.programs, span / 1e9, nc.o.baud, double(nc.ct_ns) / 1e3);
        fprintf(f, "throughput=%.6f\nxoffs=%lld\novershoot_max=%lld\novershoot_mean=%.4f\noverruns=%lld\n", throughput,
                s.xoffs, s.overshoot_max, mean, s.overruns);
        fprintf(f, "overshoot_raw_max=%lld\n", s.overshoot_raw_max);
        if (!nc.o.feed_holds.empty()) fprintf(f, "feed_holds=%lld\n", nc.feed_holds);
        fprintf(f, "sent_after_max=%lld\nsent_after_mean=%.4f\n", s.sent_after_max,
                s.xoffs ? double(s.sent_after_total) / double(s.xoffs) : 0.0);
        if (!nc.punch.empty()) {
            double punch_s = nc.punch_end_ns > nc.punch_start_ns ? double(nc.punch_end_ns - nc.punch_start_ns) / 1e9 : 0;
            fprintf(f, "punch_bytes=%zu\npunch_total=%zu\npunch_seconds=%.6f\npunch_xoffs=%lld\npunch_overshoot_max=%lld\n",
                    nc.punched, nc.punch.size(), punch_s, nc.punch_xoffs, nc.punch_after_xoff_max);
            fprintf(f, "punch_end_realtime=%.6f\n", nc.punch_end_real);
        }
        // From the request's last character to the answer's first, both as on the wire.
        if (!nc.o.request.empty() && s.bytes && nc.punch_end_ns)
            fprintf(f, "answer_after_seconds=%.6f\n", double(s.first_ns - nc.punch_end_ns) / 1e9);
        fclose(f);
    }
}

// The station's answer to a request: what came, line by line.
int report_answer(const Nc& nc) {
    const std::string& a = nc.last_program;
    long lines = 0;
    std::string line, first;
    if (!nc.o.quiet)
        fprintf(stderr, "ncsim: answer of %zu bytes, its first %.3f s after the request's end:\n", a.size(),
                double(nc.st.first_ns - nc.punch_end_ns) / 1e9);
    for (char c : a) {
        if (c == '\r') continue;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty()) {
            ++lines;
            if (!nc.o.quiet && lines <= 40) fprintf(stderr, "ncsim:   %s\n", line.c_str());
        }
        line.clear();
    }
    if (!nc.o.quiet && lines > 40) fprintf(stderr, "ncsim:   ... %ld lines in all\n", lines);
    return 0;
}

// The main loop. Returns the exit code.
int run(Nc& nc) {
    const Options& o = nc.o;
    int64_t idle_ns = int64_t(o.idle_timeout * 1e9);
    nc.last_activity_ns = mono_ns();
    nc.worked_ns = nc.last_activity_ns;
    uint8_t buf[256];
    sigset_t unblocked;
    sigemptyset(&unblocked);
    int64_t punch_at = nc.punch.empty() || o.punch_on_usr1 ? INT64_MAX : nc.last_activity_ns + int64_t(o.punch_after * 1e9);
    bool awaiting_usr1 = !nc.punch.empty() && o.punch_on_usr1;
    for (;;) {
        if (stop_signal) return 0;
        int64_t now = mono_ns();
        if (awaiting_usr1 && usr1_seen) {
            awaiting_usr1 = false;
            punch_at = now;
        }
        if (now >= punch_at && nc.fd >= 0) {
            punch_at = INT64_MAX;
            nc.punching = true;
            nc.punch_start_ns = nc.punch_next_ns = now;
        }
        int64_t punch_wake = punch_step(nc, now);
        if (o.exit_after_punch && !nc.punch.empty() && !nc.punching && punch_at == INT64_MAX && !awaiting_usr1)
            return 0;
        if (nc.punching) nc.last_activity_ns = now;
        work_off(nc, now);
        if (idle_ns > 0 && now - nc.last_activity_ns >= idle_ns) {
            if (!o.quiet) fprintf(stderr, "ncsim: idle for %.0f s, ending\n", o.idle_timeout);
            return 0;
        }
        if (o.programs && nc.st.programs >= o.programs) return 0;
        if (nc.dropped) {
            // The controller drops the line after M30.
            if (!o.quiet) fprintf(stderr, "ncsim: M30: dropping the line\n");
            close(nc.fd);
            nc.fd = -1;
            if (o.pty && nc.slave_hold >= 0) close(nc.slave_hold);
            nc.slave_hold = -1;
            return 0;
        }
        if (!o.request.empty() && nc.punch_end_ns) {
            if (nc.st.programs > nc.programs_at_punch_end) return report_answer(nc);
            if (now - nc.punch_end_ns > int64_t(o.answer_timeout * 1e9)) {
                fprintf(stderr, "ncsim: no answer within %.0f s of the request\n", o.answer_timeout);
                return 1;
            }
        }

        // Next moment something happens by itself.
        int64_t wake = now + 200000000;
        if (idle_ns > 0 && nc.last_activity_ns + idle_ns < wake) wake = nc.last_activity_ns + idle_ns;
        if (xon_due_ns(nc) < wake) wake = xon_due_ns(nc);
        // Stopped after M30: what still comes stays in the kernel, unread.
        bool line_gated = nc.fd >= 0 && (now < nc.wire_free_ns || nc.stopped);
        if (line_gated && !nc.stopped && nc.wire_free_ns < wake) wake = nc.wire_free_ns;
        if (punch_wake < wake) wake = punch_wake;
        if (punch_at < wake) wake = punch_at;

        pollfd p[1];
        int np = 0;
        // Bytes already in the kernel before this poll came while ncsim was
        // not watching the line (held back by the wire's pace, or busy).
        int waiting_before = 0;
        if (nc.fd >= 0 && !line_gated) {
            p[np++] = {nc.fd, POLLIN, 0};
            if (ioctl(nc.fd, FIONREAD, &waiting_before) != 0) waiting_before = 0;
        } else if (nc.fd >= 0 && nc.stopped) {
            p[np++] = {nc.fd, 0, 0};  // only a hang-up
        } else if (nc.fd < 0 && nc.listen_fd >= 0) p[np++] = {nc.listen_fd, POLLIN, 0};
        int64_t wait = wake > now ? wake - now : 0;
        timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
        int r = ppoll(p, nfds_t(np), &ts, &unblocked);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "ncsim: poll: %s\n", strerror(errno));
            return 1;
        }
        if (r <= 0) continue;

        if (nc.fd < 0) {  // a TCP client connects
            nc.fd = accept4(nc.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            nc.last_activity_ns = mono_ns();
            continue;
        }
        now = mono_ns();
        bool hangup = p[0].revents & (POLLHUP | POLLERR);
        size_t want = 1;
        if (now - nc.wire_free_ns > nc.ct_ns && waiting_before > 1) {
            // Late, and what waits came while ncsim was not looking: it came
            // back to back, the last of it by now, and never sooner than the
            // wire allows. Taking it as just arrived would put ncsim behind
            // the sender for good, and bytes sent before a later XOFF would
            // count as coming after it.
            int64_t first = now - int64_t(waiting_before - 1) * nc.ct_ns;
            if (first > nc.wire_free_ns) nc.wire_free_ns = first;
            want = size_t(1 + (now - nc.wire_free_ns) / nc.ct_ns);
            if (want > sizeof buf) want = sizeof buf;
        } else if (now - nc.wire_free_ns > nc.ct_ns) {
            nc.wire_free_ns = now;  // the wire was idle: this byte has just arrived
        } else {
            // Late by some characters: the wire has delivered them meanwhile.
            want = size_t(1 + (now - nc.wire_free_ns) / nc.ct_ns);
            if (want > sizeof buf) want = sizeof buf;
        }
        ssize_t n = (p[0].revents & POLLIN) ? read(nc.fd, buf, want) : -1;
        if (n > 0) {
            if (!nc.seen_data && o.pty && o.exit_on_hangup && nc.slave_hold >= 0) {
                // Somebody has the slave now: let its close be the last one.
                close(nc.slave_hold);
                nc.slave_hold = -1;
            }
            nc.seen_data = true;
            for (ssize_t i = 0; i < n; ++i) {
                if (punch_flow(nc, buf[i])) {
                    nc.wire_free_ns += nc.ct_ns;
                    continue;
                }
                nc.in_hand = n - i - 1;
                take_byte(nc, buf[i], nc.wire_free_ns);
                nc.wire_free_ns += nc.ct_ns;
            }
            nc.last_activity_ns = now;
            continue;
        }
        if (n == 0 || hangup || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            if (o.tcp_port) {
                close(nc.fd);
                nc.fd = -1;
                if (o.exit_on_hangup) return 0;
                continue;
            }
            if (o.exit_on_hangup && nc.seen_data) return 0;
            if (o.pty && nc.slave_hold < 0) {
                // Nobody holds the slave: take it again until the station comes back.
                nc.slave_hold = open(nc.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            }
            if (!o.pty) {
                fprintf(stderr, "ncsim: %s: line lost\n", o.device.c_str());
                return 1;
            }
            timespec pause{0, 20000000};
            nanosleep(&pause, nullptr);  // a hung-up pty reads as ready: do not spin
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Nc nc;
    nc.o = parse_options(argc, argv);
    if (nc.o.parent_death) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) return 0;  // the parent has already gone
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction usr1 {};
    usr1.sa_handler = on_usr1;
    sigaction(SIGUSR1, &usr1, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);  // delivered only inside ppoll

    int half_bits = 2 * (1 + nc.o.data_bits + (nc.o.parity != 'N' ? 1 : 0)) +
                    (nc.o.stop_bits == 1 ? 2 : nc.o.data_bits == 5 ? 3 : 4);
    nc.ct_ns = int64_t(half_bits) * 1000000000 / (2 * nc.o.baud);

    if (!nc.o.out.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(nc.o.out, ec);
        if (ec) {
            fprintf(stderr, "ncsim: cannot create %s: %s\n", nc.o.out.c_str(), ec.message().c_str());
            return 1;
        }
    }
    if (!nc.o.punch.empty() && !load_punch(nc)) return 1;
    if (!nc.o.request.empty()) load_request(nc);
    int code = open_line(nc) ? run(nc) : 1;
    if (nc.xoff_sent) record_overshoot(nc);  // an XOFF never answered by XON
    if (nc.st.bytes || code == 0 || !nc.punch.empty()) {
        write_program(nc, true);
        report(nc);
    }
    if (nc.device_saved_valid) tcsetattr(nc.fd, TCSANOW, &nc.device_saved);
    if (!nc.o.link.empty()) {
        struct stat sb {};
        char target[512];
        ssize_t len = readlink(nc.o.link.c_str(), target, sizeof target - 1);
        if (len > 0 && lstat(nc.o.link.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
            target[len] = 0;
            if (nc.slave_path == target) unlink(nc.o.link.c_str());
        }
    }
    return code;
}
