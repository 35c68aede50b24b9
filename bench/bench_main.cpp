// veldar_bench: every benchmark suite, one after the other.
#include "bench.h"

int main() {
    run_catalogue_bench();
    run_screens_bench();
    run_serial_bench();
    run_transfer_bench();
    return 0;
}
