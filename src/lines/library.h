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
// Opens the NC's temporary file afresh: the PC's file handle, -1 on
// failure (errno says why).
int open_receive_temp(int16_t nc, char* temp_path, int size);
// Writes n bytes at offset at; returns how many reached the file, errno
// saying why when fewer. A write cut short goes on from the first byte
// that is not on the disk, never from the start of what was asked.
int write_receive_bytes(int fd, int64_t at, const uint8_t* data, int n);
// Cuts the file to length (whatever a failed write left past it goes),
// commits it to the disk and closes it; 1 on success.
int16_t close_receive_temp(int fd, int64_t length);
// SHA-256 of a stored file, read back from the disk: 1 on success.
int16_t receive_file_digest(const char* path, uint8_t digest[32]);
// Puts the temporary file in place under base (o1234) as kind says.
// Returns a ReceptionOutcome; final_path names the stored (or matched) file,
// *why what kept it apart beyond kind ("" for nothing more).
int16_t store_reception(int16_t nc, const char* temp_path, const char* base, int16_t kind, char* final_path,
                        int size, const char** why);
// A program without an O number: stored under n and seven hex digits of
// its digest (the next free value when another program holds that name),
// so that two never share a name and an identical one is found again.
int16_t store_numberless(int16_t nc, const char* temp_path, uint32_t digest, char* final_path, int size);
// At start-up: a temporary file that a killed station left is kept apart
// as a reception cut short. 1 when there was one (final_path names where
// it went, "" when it could not be moved).
int16_t keep_apart_leftover(int16_t nc, char* final_path, int size);
