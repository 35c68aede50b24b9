// The station's entry point: the Linux host, then the main cycle.
#include "app/station.h"
int main() { return run_main_cycle(); }
