// The library of received programs: a folder per NC under RECEIVEDIR, each
// program under its O number in lower case 8.3 (o1234.nc). A file goes in
// whole (a temporary name renamed into place) and nothing is overwritten:
// the version it replaces is kept under a numbered name (o1234.001, .002,
// ...), a reception identical to the newest version is not stored again,
// and one with line errors or cut short goes under .err or .cut (then .e01,
// .c01, ...) and never replaces a good version.
#pragma once

#include <cstdint>

constexpr int RECEIVE_PATH_SIZE = 160;

enum KeptApart : int16_t {
    KEEP_GOOD = 0,
    KEEP_ERRORS = 1,
    KEEP_CUT = 2,
};

// The NC's folder, made when missing. 1 on success.
int16_t receive_folder(int16_t nc, char* folder, int size);
// Opens the NC's temporary file afresh; -1 on failure.
int open_receive_temp(int16_t nc, char* temp_path, int size);
// 1 when all n bytes were written.
int16_t write_receive_bytes(int fd, const uint8_t* data, int n);
// Flushes and closes the temporary file; 1 on success.
int16_t close_receive_temp(int fd);
// Puts the temporary file in place under base (o1234) as kind says.
// Returns a ReceptionOutcome; final_path names the stored (or matched) file.
int16_t store_reception(int16_t nc, const char* temp_path, const char* base, int16_t kind, char* final_path,
                        int size);
