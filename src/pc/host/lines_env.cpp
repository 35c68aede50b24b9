// Each COM port's line, chosen by the environment: VELDAR_COM1 .. VELDAR_COM4
// hold a device path, tcp:HOST:PORT, rfc2217:HOST:PORT or none; unset (or empty), COMn is
// /dev/ttyS<n-1>, the Linux name of the UART at that very address.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/host/host_lines.h"

namespace {

SerialLine* chosen[4];

void release(int i) {
    if (!chosen[i]) return;
    uart_attach_line(i + 1, nullptr);
    chosen[i]->ops->destroy(chosen[i]);
    chosen[i] = nullptr;
}

}  // namespace

void host_lines_from_environment() {
    for (int i = 0; i < 4; ++i) {
        release(i);
        char name[16];
        snprintf(name, sizeof name, "VELDAR_COM%d", i + 1);
        const char* value = getenv(name);
        char fallback[16];
        if (!value || !*value) {
            snprintf(fallback, sizeof fallback, "/dev/ttyS%d", i);
            value = fallback;
        }
        if (strcmp(value, "none") == 0) continue;
        if (strncmp(value, "tcp:", 4) == 0) chosen[i] = tcp_line_create(value);
        else if (strncmp(value, "rfc2217:", 8) == 0) chosen[i] = rfc2217_line_create(value);
        else chosen[i] = tty_line_create(value);
        uart_attach_line(i + 1, chosen[i]);
    }
}
