// veldar_bench: every benchmark suite, one after the other. Name suites as
// arguments (cost, catalogue, cues, screens, serial, transfer, mqtt, receive, idle, lines, request, background, vault, vault-history, shop) to run
// only those.
#include <cstdlib>
#include <cstring>

#include "bench.h"

int main(int argc, char** argv) {
    struct Suite {
        const char* name;
        void (*run)();
    } suites[] = {
        {"cost", run_cost_bench},
        {"catalogue", run_catalogue_bench},
        {"cues", run_cues_bench},
        {"screens", run_screens_bench},
        {"serial", run_serial_bench},
        {"transfer", run_transfer_bench},
        {"mqtt", run_mqtt_bench},
        {"receive", run_receive_bench},
        {"idle", run_idle_bench},
        {"lines", run_lines_bench},
        {"background", run_background_bench},
        {"request", run_request_bench},
        {"vault", run_vault_bench},
        {"vault-history", run_vault_history_bench},
        {"shop", run_shop_bench},
    };
    if (argc == 5 && std::strcmp(argv[1], "shop-publish") == 0)
        return run_shop_publisher(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
    for (const Suite& s : suites) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted |= std::strcmp(argv[i], s.name) == 0;
        if (wanted) s.run();
    }
    return 0;
}
