// The program number of a file, through the emulated PC's files.
#include <cstdio>

#include "pc/pc.h"
#include "catalogue/program_number.h"

// Feeds the file's bytes to the scan until it settles; the end of file is fed in too, so a file
// that ends right after O1234 still yields 1234.
int16_t program_number_of_file(const char* path, char* digits, int size) {
    if (size > 0) digits[0] = 0;
    PcFile* f = pc_fopen(path, "rb");
    if (!f) return 0;
    ProgramNumberScan scan;
    program_number_start(&scan);
    int c;
    do c = pc_fgetc(f);
    while (program_number_take(&scan, c) == NUMBER_LOOKING && c >= 0);
    pc_fclose(f);
    if (scan.state != NUMBER_FOUND) return 0;
    if (size > 0) std::snprintf(digits, size_t(size), "%s", scan.digits);
    return 1;
}
