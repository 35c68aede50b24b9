// The preparation of a transfer and the end of its audit record.
#include "rules/send_preparation.h"

#include "config/settings.h"
#include "log/event_log.h"
#include "rules/program_cursor.h"
#include "status/status.h"

namespace {

void announce(const PreparedSend& s) {
    log_event(STATUS, "Transfering \"%s\" to \"%s\" on COM%d", s.part, s.record->name, s.record->comm);
}

// Either reader of the record is reason enough: the audit file or the status. With neither, the
// digest, the end time and the write are all left out.
bool record_kept() { return settings.audit != 0 || status_publishing(); }

}  // namespace

int16_t prepare_send(PreparedSend* s) {
    if (s->announce_first) announce(*s);
    s->file = pc_fopen(s->path, "r");
    if (!s->file) {
        log_event(WARNING, "Unable to open program file: %s", s->path);
        // Nothing after the open has happened here: no stamp, digest, count or status, and the
        // record is left without an end.
        return 0;
    }
    if (!s->announce_first) announce(*s);
    log_event(DEBUG2, "MSG2 Opened program file: %s", s->path);
    // Only a return of 1 makes the contents of opened usable, so stamped must be checked before
    // they are compared with anything.
    s->stamped = pc_file_stamp(s->file, &s->opened) == 1;
    if (record_kept() || settings.showsum != 0) audit_file_digest(s->path, &s->audit->size, s->audit->sha256);
    s->count = count_programs(s->file);
    // What the NC will have once it is through, as bytes counts it, so a
    // finished transfer reads 100 %.
    status_transfer_begun(*s->audit, status_publishing() ? program_bytes_on_line(s->file, s->record, s->count) : -1);
    return 1;
}

void end_send_record(AuditRecord* r, int16_t outcome) {
    // Set before the early return, so the caller finds the outcome in its record even when none is
    // kept.
    r->outcome = outcome;
    if (!record_kept()) return;
    // The end time comes before both the write and the status, which are given the same record.
    audit_time_now(r->end);
    if (settings.audit != 0) write_audit_record(*r);
    status_transfer_ended(*r);
}

void record_refused(int16_t nc, const char* part, const char* path, int16_t broken) {
    AuditRecord audit{};
    begin_send_record(&audit, nc, part, path);
    audit.check = broken;
    if (record_kept()) audit_file_digest(path, &audit.size, audit.sha256);
    end_send_record(&audit, AUDIT_REFUSED);
}
