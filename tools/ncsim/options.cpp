// ncsim's command line: its options, their checks and its usage.
#include "ncsim.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ncsim {

namespace {

// Turns the command line into one Options value for the rest of ncsim. A single pass over the
// words handles each option as it comes and checks its value on the spot. What depends on several
// options waits until the pass is over: the choice of line, the pairs that exclude each other and
// the water marks, whose defaults come from the buffer size. A bad word ends the process through
// usage_error, so the caller only ever gets Options that passed every check here.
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

// Ends the process with status 2, so a check can call it and need no return or error path behind
// it. Text built by the caller for the message, such as a temporary string's c_str(), lives until
// the call ends, which is long enough because the call never comes back.
[[noreturn]] void usage_error(const char* what) {
    fprintf(stderr, "ncsim: %s\n%s", what, USAGE);
    exit(2);
}

// Takes a whole decimal number from lo to hi, both included, and leaves *out untouched when it
// refuses. "120" passes; "120x" stops at the x and fails on *end; an empty word fails on !*s, as
// strtol alone would give 0 for it.
bool parse_long(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    // strtol sets errno when a number overflows but never clears it, so an old error left here
    // would make a good number fail below.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || !*s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value, so the loop does not read it again as an option; call it once
        // per option. The word is taken as it stands, even with a leading '-', so a negative
        // number reaches the range check of its own option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(("missing value for " + a).c_str());
            return argv[++i];
        };
        long n = 0;
        if (a == "--help" || a == "-h") {
            // Help that was asked for goes to standard output with status 0, unlike a usage error.
            // Words after it are not looked at, but a bad word before it has already ended the
            // run.
            fputs(USAGE, stdout);
            exit(0);
        } else if (a == "--pty") {
            o.pty = true;
            // The name is optional, so the next word counts as one only without a leading '-':
            // "--pty nc1 --quiet" links nc1, "--pty --quiet" links nothing.
            if (i + 1 < argc && argv[i + 1][0] != '-') o.link = argv[++i];  // --pty NAME: with a link
        } else if (a == "--link") {
            o.link = value();
        } else if (a == "--device") {
            o.device = value();
        } else if (a == "--tcp") {
            // Port 0 must stay out of range: a tcp_port of 0 means below that no TCP line was
            // asked for.
            if (!parse_long(value(), 1, 65535, &n)) usage_error("--tcp needs a port 1 to 65535");
            o.tcp_port = int(n);
        } else if (a == "--bind") {
            o.bind_address = value();
        } else if (a == "--baud") {
            if (!parse_long(value(), 50, 4000000, &o.baud)) usage_error("--baud needs a rate");
        } else if (a == "--framing") {
            const char* f = value();
            // The length is tested first, so that the three characters exist, and so that strchr
            // is never given the terminating NUL, which it would find in any string.
            if (strlen(f) != 3 || f[0] < '5' || f[0] > '8' || !strchr("NEOneo", f[1]) || (f[2] != '1' && f[2] != '2'))
                usage_error("--framing is like 7E1 or 8N2");
            // "7e1" gives 7, 'E' and 1. The range 5 to 8 matters to take_byte, which shifts its
            // mask by 8 less this number: 7 data bits give 0xFF >> 1, or 0x7F.
            o.data_bits = f[0] - '0';
            o.parity = char(toupper(f[1]));
            o.stop_bits = f[2] - '0';
        } else if (a == "--buffer") {
            // The upper bound of 16777216 also keeps the multiplication by 3 for the default high
            // mark far from overflow.
            if (!parse_long(value(), 1, 1 << 24, &o.buffer)) usage_error("--buffer needs a size");
        } else if (a == "--rate") {
            char* end = nullptr;
            const char* v = value();
            o.rate = strtod(v, &end);
            // A rate of 0 is let through on purpose: work_off then empties the buffer at once
            // instead of by elapsed time.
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
            // build_punch compares these names and falls back to a plain line feed for any other,
            // so a misspelt style has to be stopped here.
            if (o.line_end != "lf" && o.line_end != "crlf" && o.line_end != "lfcrcr")
                usage_error("--line-end is lf, crlf or lfcrcr");
        } else if (a == "--end") {
            o.end_marker = value();
            // An unknown marker would act like silence in build_punch: the closing '%' dropped and
            // nothing sent in its place.
            if (o.end_marker != "%" && o.end_marker != "etx" && o.end_marker != "eot" && o.end_marker != "silence")
                usage_error("--end is %, etx, eot or silence");
        } else if (a == "--overshoot") {
            // Becomes the budget punch_flow hands out afresh at each XOFF that starts a hold. With
            // 0, punch_step sends nothing more until the XON.
            if (!parse_long(value(), 0, 10, &o.overshoot)) usage_error("--overshoot needs 0 to 10");
        } else if (a == "--exit-after-punch") {
            o.exit_after_punch = true;
        } else if (a == "--handshake") {
            o.handshake = value();
            if (o.handshake != "xon" && o.handshake != "rts" && o.handshake != "dtr")
                usage_error("--handshake is xon, rts or dtr");
        } else if (a == "--rts" || a == "--dtr") {
            std::string v = value();
            // One branch serves both options. The conditional below yields the field itself, so
            // "on" stores 1 and "off" stores 0 in the one that was named.
            if (v != "on" && v != "off") usage_error((a + " is on or off").c_str());
            (a == "--rts" ? o.rts : o.dtr) = v == "on" ? 1 : 0;
        } else if (a == "--request") {
            o.request = value();
            // load_request sets the name inside "(PRG=NAME)". A parenthesis would upset that
            // comment, a '%' would end the program early and a line end would split the block. An
            // empty name is refused because an empty request means none was asked for.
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
            // The order does not matter, since program_line compares every hold with the current
            // line. Of two holds on the same line, the later one sets the end time.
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
    // Both would fill the same nc.punch, and build_punch replaces what is there.
    if (!o.request.empty() && !o.punch.empty()) usage_error("--request and --punch do not go together");
    // Must come before the --link check, so that --link alone works with the default
    // pseudo-terminal while --link with --device or --tcp is refused.
    if (kinds == 0) o.pty = true;
    if (!o.link.empty() && !o.pty) usage_error("--link goes with --pty");
    // A negative mark means not given, as the parser accepts none. A buffer of 1024 gets 768 and
    // 256. A buffer of 1 would get 0 by integer division, so high is raised to 1, which still
    // leaves it above the low mark of 0.
    if (o.high < 0) o.high = o.buffer * 3 / 4 > 0 ? o.buffer * 3 / 4 : 1;
    if (o.low < 0) o.low = o.buffer / 4;
    // The buffer never holds more than its size, so a higher mark would never send XOFF; equal
    // marks would leave no room between XOFF and XON. The defaults are checked too: --high 100
    // alone fails with a buffer of 1024, because low is then 256.
    if (o.high > o.buffer || o.low >= o.high) usage_error("need --low < --high <= --buffer");
    return o;
}

}  // namespace ncsim
