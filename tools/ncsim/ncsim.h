// ncsim's parts: the options, the simulated NC's state and figures, and the
// operations of its line, its receiving side, its punch and its report.
#pragma once

#include <termios.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ncsim {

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

inline int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// options.cpp: the command line; a bad one ends ncsim with its usage (exit 2).
Options parse_options(int argc, char** argv);

// line.cpp: the line itself.
bool apply_termios(int fd, const Options& o, termios* saved);
bool open_line(Nc& nc);
void send_byte(Nc& nc, uint8_t b);
void set_modem_line(Nc& nc, int bit, bool up);
void hold_sender(Nc& nc, bool hold);

// receive.cpp: the receiving NC, its buffer and its programs.
void write_program(Nc& nc, bool partial);
void record_overshoot(Nc& nc);
void work_off(Nc& nc, int64_t now);
void take_byte(Nc& nc, uint8_t b, int64_t end_ns);
int64_t xon_due_ns(const Nc& nc);

// punch.cpp: the operator punching a program (or a request) out.
bool load_punch(Nc& nc);
void load_request(Nc& nc);
// The file as the controller punches it: leader, lines with the chosen line
// end, the end marker, trailer.
void build_punch(Nc& nc, const std::string& text);
int64_t punch_step(Nc& nc, int64_t now);
bool punch_flow(Nc& nc, uint8_t b);

// report.cpp: the figures, and the answer to a request.
void report(const Nc& nc);
int report_answer(const Nc& nc);

}  // namespace ncsim
