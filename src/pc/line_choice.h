// Which host line each COM port has: the host chooses, the station hands
// it what its configuration says (pc/line_choice.cpp).
#pragma once

// Where a COM port's line came from when the host chose it.
enum LineSource { LINE_FROM_DEFAULT = 0, LINE_FROM_SETTING = 1, LINE_FROM_ENVIRONMENT = 2, LINE_NOT_CHOSEN = -1 };
// The host's choice of COMn's line from the configured text (COMnLINE,
// empty when not set): attaches it, keeping the line already attached when
// the choice is the same. Without a chooser (the test host) nothing changes
// and LINE_NOT_CHOSEN comes back.
using LineChooser = int (*)(int com, const char* configured);
void pc_install_line_chooser(LineChooser choose);
int pc_choose_line(int com, const char* configured);
