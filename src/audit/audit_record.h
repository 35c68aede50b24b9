// The audit record: what ran where. One record per transfer (and per
// reception) is appended to audit.txt as a tab-separated line under a header
// line; the same fields, under the same names, make the JSON form that other
// systems of the shop are given. Both forms are made here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

enum AuditKind : int16_t {
    AUDIT_SEND = 0,
    AUDIT_RECEIVE = 1,
};

enum AuditOutcome : int16_t {
    AUDIT_FINISHED = 0,
    AUDIT_STOPPED = 1,    // Esc at a prompt
    AUDIT_TIMED_OUT = 2,  // no key at a prompt, no XON after an XOFF
    AUDIT_LINE_LOST = 3,  // the line could not be opened or went away
    AUDIT_REFUSED = 4,    // the program broke a rule of the check and was not sent
};
constexpr int AUDIT_OUTCOMES = 5;
// "finished", "stopped", "timed out", "line lost", "refused"
extern const char* const audit_outcome_names[AUDIT_OUTCOMES];
const char* audit_outcome_name(int16_t outcome);

constexpr size_t AUDIT_TIME_SIZE = 20;  // "YYYY-MM-DD HH:MM:SS"

struct AuditRecord {
    int16_t kind;                // AuditKind
    char start[AUDIT_TIME_SIZE];
    char end[AUDIT_TIME_SIZE];
    int16_t nc;                  // 1 to 4
    char nc_name[30];
    int16_t com;                 // as configured, as the log shows it
    char part[64];
    char file[256];              // the program file as the station names it
    int64_t size;                // bytes of the file as stored; -1 unknown
    char sha256[65];             // of the file as stored, lower-case hex; empty unknown
    int64_t bytes;               // bytes sent or received on the line
    int32_t xoffs;               // XOFFs that held the sending
    int32_t longest_hold_ms;     // the longest of those holds
    int16_t check;               // rule bits the program broke (0 none, or not checked)
    int16_t outcome;             // AuditOutcome
    int16_t compare;             // a CompareOutcome when a reception was compared, else -1
    char revision[41];           // VAULT: the release commit the program came from; empty unknown
};

constexpr const char* AUDIT_FILE = "audit.txt";
// The header line of audit.txt: the field names, tab-separated, CR LF.
extern const char AUDIT_HEADER[];
// With VAULT set: the same and a last field, revision.
extern const char AUDIT_HEADER_VAULT[];

// The station's clock now, as the record writes its times.
void audit_time_now(char* out);
// A transfer's record begun: kind, start time, NC index nc (0 to 3) with
// its name and COM, part and file; the rest is filled as it goes.
void begin_send_record(AuditRecord* r, int16_t nc, const char* part, const char* file);
// Size and SHA-256 of a file's bytes as stored. 0 when it cannot be read
// (size -1, empty sum).
int16_t audit_file_digest(const char* name, int64_t* size, char* sha256);

// The record as one audit.txt line (CR LF at its end) or one JSON object
// (no line end). The length written, or -1 when it does not fit.
int format_audit_line(const AuditRecord& r, char* out, size_t size);
int format_audit_json(const AuditRecord& r, char* out, size_t size);

// Appends the record to audit.txt, whole or not at all. A failure is logged
// as a WARNING and signalled with the warning cue; 1 written, 0 not.
int16_t write_audit_record(const AuditRecord& r);

