// The Linux host: the real clock, the terminal through ncurses, the speaker
// sinks of VELDAR_SOUND, editor runs and an orderly end of the process on
// exit, SIGTERM, SIGHUP and SIGINT (terminal, speaker and host lines put back).
#pragma once

// Takes the terminal, opens the speaker sink and installs the host. A sink
// or terminal that cannot be used ends the process with exit code 2 and the
// reason on standard error, before the screen is touched.
void linux_host_install();

struct PcHost;
// The host record itself (installed by linux_host_install).
const PcHost* linux_host();
