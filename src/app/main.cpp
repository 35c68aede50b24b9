// The station's entry point: the command line, the Linux host, the serial
// lines, then the main cycle. The end goes through the host so that the
// terminal and the lines are put back.
#include <cstdlib>

#include "app/command_line.h"
#include "app/main_cycle.h"
#include "lines/line_ports.h"
#include "pc/host/linux_host.h"
#include "pc/host/mqtt_client.h"
#include "pc/host/vault_client.h"
#include "pc/pc.h"
#include "pc/host/host_lines.h"
#include "pc/publisher.h"
#include "pc/vault.h"
#include "status/status_mqtt.h"

int main(int argc, char** argv) {
    // Answered before the host is installed: no lock, no log, no terminal.
    int answered = command_line(argc, argv);
    if (answered >= 0) return answered;
    linux_host_install();
    host_lines_from_environment();
    pc_install_publisher(mqtt_publisher());
    pc_install_vault(vault_client());
    mqtt_status_install();
    line_ports_power_on();
    pc_exit(run_main_cycle(), nullptr);
}
