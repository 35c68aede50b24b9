// What the station does with its arguments: none starts it; --help and
// --version answer and end; anything else is a usage error. Nothing here
// touches a file, so asking for help in a station's folder changes nothing.
#pragma once

// -1 when the station is to start; otherwise the exit code, after the answer
// was printed (usage on standard output for --help, standard error for an
// argument it does not take).
int command_line(int argc, char** argv);
