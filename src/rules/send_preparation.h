// The preparation of a transfer, for the foreground engine and for the
// answers to requests alike: the start logged, the program file opened and
// stamped, its digest taken when a record or the screen needs it, its
// programs counted and the status told. Also the end of a transfer's audit
// record, and the record of a program refused before it was prepared.
#pragma once

#include <cstdint>

#include "audit/audit_record.h"
#include "pc/pc.h"

struct NcRecord;

struct PreparedSend {
    int16_t nc;  // 0 to 3
    const NcRecord* record;
    const char* part;
    const char* path;
    // The foreground logs the start with its heading, before the file is
    // opened; a request's answer only once its file has opened.
    bool announce_first;
    AuditRecord* audit;  // begun by the caller; the digest is filled in here
    // Filled in by prepare_send:
    PcFile* file = nullptr;  // opened "r", at its start
    PcFileStamp opened{};    // the file's size and time at its open, when stamped
    bool stamped = false;
    int16_t count = 0;       // programs in the file
};

// 1 prepared; 0 when the file cannot be opened (logged; the caller signals it).
int16_t prepare_send(PreparedSend* send);

// The end of a transfer's record: with AUDIT it goes to audit.txt, and the
// status hears of it when the station publishes; its end time only then.
void end_send_record(AuditRecord* record, int16_t outcome);
// A program refused before its transfer was prepared: its record, with the
// rule bits it broke, its digest taken only when the record is kept.
void record_refused(int16_t nc, const char* part, const char* path, int16_t broken);
