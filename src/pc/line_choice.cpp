// Which host line each COM port has is the host's to decide (it knows the
// environment and its kinds of line); the station only hands it what its
// configuration says, after every load.
#include "pc/line_choice.h"

namespace {

LineChooser chooser = nullptr;

}  // namespace

void pc_install_line_chooser(LineChooser choose) { chooser = choose; }

int pc_choose_line(int com, const char* configured) {
    return chooser ? chooser(com, configured ? configured : "") : LINE_NOT_CHOSEN;
}
