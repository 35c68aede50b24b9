// The audit record of a program received from an NC, made from the line
// service's report at the reception's end: appended to audit.txt (AUDIT)
// and published (MQTT).
#include <cstdio>
#include <cstring>

#include "audit/audit_record.h"
#include "config/settings.h"
#include "lines/lines.h"
#include "status/status.h"

namespace {

int16_t reception_outcome(const ReceptionReport& r) {
    switch (r.outcome) {
    case RECEPTION_STORED:
    case RECEPTION_IDENTICAL:
    case RECEPTION_COMPARED:
    case RECEPTION_REQUEST: return AUDIT_FINISHED;
    case RECEPTION_KEPT_APART:
        // Kept apart for its line errors alone, it did come to its end.
        if (!r.cut || !*r.cut) return AUDIT_FINISHED;
        return std::strcmp(r.cut, "line lost") == 0 ? AUDIT_LINE_LOST : AUDIT_STOPPED;
    default: return AUDIT_STOPPED;  // nothing could be written
    }
}

}  // namespace

int16_t write_reception_record(const ReceptionReport& r) {
    AuditRecord a{};
    a.kind = AUDIT_RECEIVE;
    std::snprintf(a.start, sizeof a.start, "%s", r.start ? r.start : "");
    audit_time_now(a.end);
    a.nc = int16_t(r.nc + 1);
    std::snprintf(a.nc_name, sizeof a.nc_name, "%s", r.nc >= 0 && r.nc < 4 ? nc_table[r.nc].name : "");
    a.com = r.comm;
    std::snprintf(a.part, sizeof a.part, "%s", r.part ? r.part : "");
    std::snprintf(a.file, sizeof a.file, "%s", r.path ? r.path : "");
    a.size = -1;
    if (a.file[0]) audit_file_digest(a.file, &a.size, a.sha256);
    a.bytes = r.received;
    a.xoffs = r.xoffs;
    a.longest_hold_ms = r.longest_hold_ms;
    a.outcome = reception_outcome(r);
    a.compare = r.compared;
    // The shop's systems get every record as an event, receptions too.
    status_transfer_ended(a);
    return settings.audit != 0 ? write_audit_record(a) : 1;
}
