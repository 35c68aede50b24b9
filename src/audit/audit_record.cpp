// The audit record's two written forms, the file digest and the append to
// audit.txt. Texts go into the tab-separated line as the station holds them
// (code page 437), with tabs and line ends made blanks so that a field can
// never split the line; the JSON form carries them as UTF-8, escaped.
#include "audit/audit_record.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "audit/program_compare.h"
#include "config/settings.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/cp437.h"
#include "pc/pc.h"
#include "station/station.h"
#include "vault/station_vault.h"

// Collects what is known about a program transfer in an AuditRecord and turns it into one line of
// the audit file or one JSON object. begin_send_record() fills the opening fields and
// audit_file_digest() supplies a size and SHA-256. write_audit_record() formats the line, appends
// it and only then passes it to the vault. Both forms are built through Out, which reports a
// buffer that is too small as a failure. vault_active() decides on the revision field, so header
// and line must be chosen under the same answer.
const char* const audit_outcome_names[AUDIT_OUTCOMES] = {"finished", "stopped", "timed out", "line lost",
                                                         "refused"};

// The columns stand in the order in which format_audit_line() adds its fields; a change to one
// needs the same change in the other.
const char AUDIT_HEADER[] =
    "kind\tstart\tend\tnc\tnc_name\tcom\tpart\tfile\tsize\tsha256\tbytes\txoffs\tlongest_hold_ms\tcheck\tcompare\t"
    "outcome\r\n";
const char AUDIT_HEADER_VAULT[] =
    "kind\tstart\tend\tnc\tnc_name\tcom\tpart\tfile\tsize\tsha256\tbytes\txoffs\tlongest_hold_ms\tcheck\tcompare\t"
    "outcome\trevision\r\n";

const char* audit_outcome_name(int16_t outcome) {
    return outcome >= 0 && outcome < AUDIT_OUTCOMES ? audit_outcome_names[outcome] : "";
}

namespace {

const char* kind_name(int16_t kind) { return kind == AUDIT_RECEIVE ? "receive" : "send"; }

// Bounded output: once something did not fit, the whole form fails.
struct Out {
    char* p;
    size_t size;
    // Length so far without the closing zero.
    size_t n = 0;
    bool overflow = false;
    void add(const char* s, size_t len) {
        // The >= keeps a byte for the closing zero: with size 10 and n 4, five more characters fit
        // and six do not. The flag stays set, so a shorter piece cannot slip in after a lost one
        // and leave a gap in the middle.
        if (overflow || n + len >= size) {
            overflow = true;
            return;
        }
        std::memcpy(p + n, s, len);
        n += len;
        p[n] = 0;
    }
    void add(const char* s) { add(s, std::strlen(s)); }
    void add(char c) { add(&c, 1); }
    void number(int64_t v) {
        // The longest int64_t takes 20 characters with its sign, plus the zero.
        char b[24];
        std::snprintf(b, sizeof b, "%" PRId64, v);
        add(b);
    }
    int result() const { return overflow ? -1 : int(n); }
};

void tsv_text(Out& o, const char* s) {
    // The cast matters where char is signed: without it, code page 437 bytes from 128 up would be
    // negative, compare below 32 and turn into blanks.
    for (; *s; ++s) o.add(uint8_t(*s) < 32 || *s == 127 ? ' ' : *s);
}

void json_text(Out& o, const char* s) {
    o.add('"');
    for (; *s; ++s) {
        const uint8_t c = uint8_t(*s);
        if (c == '"' || c == '\\') {
            o.add('\\');
            o.add(char(c));
        } else if (c < 32 || c == 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o.add(b);
        } else if (c < 128) {
            o.add(char(c));
        } else {
            std::string u;
            cp437_append_utf8(u, c);
            o.add(u.data(), u.size());
        }
    }
    o.add('"');
}

}  // namespace

// The buffer must hold AUDIT_TIME_SIZE bytes. The remainders keep each number within its digits,
// and the hundredths are dropped.
void audit_time_now(char* out) {
    struct tm t {};
    int hundredths = 0;
    pc_local_time(&t, &hundredths);
    std::snprintf(out, AUDIT_TIME_SIZE, "%04d-%02d-%02d %02d:%02d:%02d", (t.tm_year + 1900) % 10000,
                  (t.tm_mon + 1) % 100, t.tm_mday % 100, t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
}

// Takes nc as the index 0 to 3 into nc_table but records it as 1 to 4. The end time, digest,
// counters, check and outcome are not touched here, so the caller has to set them.
void begin_send_record(AuditRecord* r, int16_t nc, const char* part, const char* file) {
    AuditRecord& a = *r;
    a.kind = AUDIT_SEND;
    audit_time_now(a.start);
    a.nc = int16_t(nc + 1);
    std::snprintf(a.nc_name, sizeof a.nc_name, "%s", nc_table[nc].name);
    a.com = nc_table[nc].comm;
    std::snprintf(a.part, sizeof a.part, "%s", part);
    std::snprintf(a.file, sizeof a.file, "%s", file);
    // Minus one stands for "not known": the size is then written as an empty field in the line and
    // as null in JSON, and compare as null in JSON.
    a.size = -1;
    a.compare = -1;
    vault_program_revision(file, a.revision, sizeof a.revision);
}

int16_t audit_file_digest(const char* name, int64_t* size, char* sha256) {
    *size = -1;
    // Both results are set to their failure values first, so each return of 0 leaves size at -1
    // and the digest empty. The caller's buffer needs 65 bytes, 64 hex digits and the zero.
    sha256[0] = 0;
    PcFile* f = pc_fopen(name, "rb");
    if (!f) return 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    int64_t total = 0;
    unsigned char buf[8192];
    // A read of 0 ends the file and a negative one is an error, which must be caught before n is
    // converted to size_t.
    for (int n; ok && (n = pc_fread(buf, sizeof buf, f)) != 0;) {
        if (n < 0 || EVP_DigestUpdate(ctx, buf, size_t(n)) != 1) ok = false;
        else total += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (ok && (EVP_DigestFinal_ex(ctx, md, &md_len) != 1 || md_len != 32)) ok = false;
    EVP_MD_CTX_free(ctx);
    pc_fclose(f);
    if (!ok) return 0;
    // Each round writes two digits and a zero that the next round overwrites; the last zero, at
    // offset 64, ends the text.
    for (unsigned i = 0; i < md_len; ++i) std::snprintf(sha256 + 2 * i, 3, "%02x", md[i]);
    *size = total;
    return 1;
}

int format_audit_line(const AuditRecord& r, char* out, size_t size) {
    Out o{out, size};
    // An empty string even if the first field does not fit; a size of 0 leaves no byte to write.
    if (size) out[0] = 0;
    o.add(kind_name(r.kind));
    o.add('\t');
    o.add(r.start);
    o.add('\t');
    o.add(r.end);
    o.add('\t');
    o.number(r.nc);
    o.add('\t');
    tsv_text(o, r.nc_name);
    o.add('\t');
    o.number(r.com);
    o.add('\t');
    tsv_text(o, r.part);
    o.add('\t');
    tsv_text(o, r.file);
    o.add('\t');
    // The tabs around an unknown size are still written, so later fields keep their columns.
    if (r.size >= 0) o.number(r.size);
    o.add('\t');
    o.add(r.sha256);
    o.add('\t');
    o.number(r.bytes);
    o.add('\t');
    o.number(r.xoffs);
    o.add('\t');
    o.number(r.longest_hold_ms);
    o.add('\t');
    o.number(r.check);
    o.add('\t');
    o.add(compare_outcome_name(r.compare));
    o.add('\t');
    o.add(audit_outcome_name(r.outcome));
    if (vault_active()) {
        o.add('\t');
        o.add(r.revision);
    }
    o.add("\r\n");
    return o.result();
}

int format_audit_json(const AuditRecord& r, char* out, size_t size) {
    Out o{out, size};
    if (size) out[0] = 0;
    o.add("{\"kind\":");
    json_text(o, kind_name(r.kind));
    o.add(",\"start\":");
    json_text(o, r.start);
    o.add(",\"end\":");
    json_text(o, r.end);
    o.add(",\"nc\":");
    o.number(r.nc);
    o.add(",\"nc_name\":");
    json_text(o, r.nc_name);
    o.add(",\"com\":");
    o.number(r.com);
    o.add(",\"part\":");
    json_text(o, r.part);
    o.add(",\"file\":");
    json_text(o, r.file);
    o.add(",\"size\":");
    if (r.size >= 0) o.number(r.size);
    else o.add("null");
    o.add(",\"sha256\":");
    if (r.sha256[0]) json_text(o, r.sha256);
    else o.add("null");
    o.add(",\"bytes\":");
    o.number(r.bytes);
    o.add(",\"xoffs\":");
    o.number(r.xoffs);
    o.add(",\"longest_hold_ms\":");
    o.number(r.longest_hold_ms);
    o.add(",\"check\":");
    o.number(r.check);
    o.add(",\"compare\":");
    if (r.compare >= 0) json_text(o, compare_outcome_name(r.compare));
    else o.add("null");
    o.add(",\"outcome\":");
    json_text(o, audit_outcome_name(r.outcome));
    if (vault_active()) {
        o.add(",\"revision\":");
        if (r.revision[0]) json_text(o, r.revision);
        else o.add("null");
    }
    o.add('}');
    return o.result();
}

int16_t write_audit_record(const AuditRecord& r) {
    char line[1024];
    // The length is tested first, so a line that did not fit is not appended in part. Either
    // failure is logged, sounds the warning cue and returns 0 without telling the vault.
    if (format_audit_line(r, line, sizeof line) < 0 ||
        !pc_append_whole(AUDIT_FILE, vault_active() ? AUDIT_HEADER_VAULT : AUDIT_HEADER, line)) {
        log_event(WARNING, "Unable to write audit record: %s", AUDIT_FILE);
        play_cue(CUE_WARNING);
        return 0;
    }
    vault_audit_written(line, r.kind == AUDIT_RECEIVE, r.nc);
    return 1;
}
