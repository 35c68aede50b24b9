// Interim stand-ins until program transfer lands.
#include "transfer/transfer.h"
int16_t find_part_program() { return 0; }
int16_t transfer_program() { return 0; }
