// The station's command line: --help, --version, and a usage error for
// anything else.
#include "app/command_line.h"
#include "station/station.h"

#include <cstdio>
#include <cstring>


namespace {

// Answers the arguments that do not start the station and tells the caller, through the return
// value, whether to go on. A negative result lets main() install the host and run the main cycle;
// another result becomes the exit code at once. The usage text serves both the help answer and the
// error, and its list of exit codes has to agree with the values returned below.
const char* const USAGE =
    "usage: veldar [--help | --version]\n"
    "A program-transfer station: sends NC programs to up to four machine\n"
    "controllers (NC1 to NC4) over serial lines under XON/XOFF, and keeps what\n"
    "they punch. Started without arguments in its working directory, which holds:\n"
    "  veldar.ini   configuration (missing: the defaults)\n"
    "  paths.ini    which program folders feed which NCs\n"
    "  parts.ini    the part catalogue, rebuilt from paths.ini when missing\n"
    "  log.txt      the event log; audit.txt the audit records (AUDIT=1)\n"
    "  veldar.lck   held while a station runs in the folder\n"
    "  restart.tmp  created by anyone: the station reloads within RESTARTDELAY s\n"
    "Environment:\n"
    "  VELDAR_COM1 .. VELDAR_COM4  the host line of each COM port (a device path,\n"
    "               tcp:HOST:PORT, rfc2217:HOST:PORT or none); wins over COMnLINE\n"
    "               in veldar.ini; neither set, COMn is /dev/ttyS<n-1>\n"
    "  VELDAR_SOUND where the tones go: auto, pcspkr, alsa, none or log:FILE\n"
    "  TERM         the terminal (80 columns, 25 or 50 rows)\n"
    "Exit codes: 0 after the quit command, 1 after a fatal stop (the reason in\n"
    "log.txt and on standard error), 2 when the station cannot start (terminal,\n"
    "sound sink, or an argument it does not take).\n"
    "The manual: man veldar; the configuration keys: docs/configuration.md\n"
    "(installed under /usr/share/doc/veldar/docs/).\n";

}  // namespace

int command_line(int argc, char** argv) {
    // An argc of 0 counts as no arguments too, so argv[1] is read only when it exists.
    if (argc <= 1) return -1;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        // The text may still sit in the stdio buffer, so the flush is where a full disk or closed
        // output shows up; it then gives 1 instead of 0.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("veldar %d.%d\n", VERSION_MAJOR, VERSION_MINOR);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Also reached by a known option followed by further arguments, since the tests above want
    // argc to be exactly 2.
    std::fprintf(stderr, "veldar: %s is not an argument it takes\n%s", argv[1], USAGE);
    return 2;
}
