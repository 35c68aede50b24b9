// Each COM port's line: VELDAR_COMn where it is set, else COMnLINE of
// veldar.ini, else /dev/ttyS<n-1>, the Linux name of the UART at that very
// address. Each holds a device path, tcp:HOST:PORT, rfc2217:HOST:PORT or none.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/host/host_lines.h"

namespace {

SerialLine* chosen[4];
char chosen_spec[4][LINE_SPEC_SIZE];
bool ever_chosen[4];

void release(int i) {
    if (!chosen[i]) return;
    uart_attach_line(i + 1, nullptr);
    chosen[i]->ops->destroy(chosen[i]);
    chosen[i] = nullptr;
}

}  // namespace

int line_spec_for(int com, const char* environment, const char* configured, char* spec, int size) {
    if (environment && *environment) {
        std::snprintf(spec, size_t(size), "%s", environment);
        return LINE_FROM_ENVIRONMENT;
    }
    if (configured && *configured) {
        std::snprintf(spec, size_t(size), "%s", configured);
        return LINE_FROM_SETTING;
    }
    std::snprintf(spec, size_t(size), "/dev/ttyS%d", com - 1);
    return LINE_FROM_DEFAULT;
}

int host_line_choose(int com, const char* configured) {
    if (com < 1 || com > 4) return LINE_NOT_CHOSEN;
    const int i = com - 1;
    char name[16];
    std::snprintf(name, sizeof name, "VELDAR_COM%d", com);
    char spec[LINE_SPEC_SIZE];
    int source = line_spec_for(com, std::getenv(name), configured, spec, sizeof spec);
    // A reload with the same choice keeps the line open (a listening NC
    // loses nothing).
    if (ever_chosen[i] && std::strcmp(spec, chosen_spec[i]) == 0) return source;
    release(i);
    ever_chosen[i] = true;
    std::snprintf(chosen_spec[i], sizeof chosen_spec[i], "%s", spec);
    if (std::strcmp(spec, "none") == 0) return source;
    if (std::strncmp(spec, "tcp:", 4) == 0) chosen[i] = tcp_line_create(spec);
    else if (std::strncmp(spec, "rfc2217:", 8) == 0) chosen[i] = rfc2217_line_create(spec);
    else chosen[i] = tty_line_create(spec);
    uart_attach_line(com, chosen[i]);
    return source;
}

void host_lines_from_environment() {
    for (int com = 1; com <= 4; ++com) host_line_choose(com, "");
    pc_install_line_chooser(host_line_choose);
}
