// The program a reception writes: its bytes through out to the temporary
// file, the '%' lines it opens and closes with whatever the NC sent, its O
// line read as everywhere in the station, and the digest that shows the
// disk holds what came from the line.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lines/reception.h"
#include "lines/requests.h"
#include "log/event_log.h"

namespace {

constexpr uint8_t LF = 10, CR = 13;

}  // namespace

void disk_back(LineService& s) {
    if (!s.disk_warned) return;
    s.disk_warned = 0;
    log_event(STATUS, "Receive: writing again for \"%s\"", nc_table[nc_of(s)].name);
}

// What is in out goes to the disk from the first byte not there yet: a
// write the disk cut short is never written twice or skipped.
bool flush_out(LineService& s) {
    if (s.out_length == 0) return true;
    if (s.fd < 0) return false;
    if (s.digest && s.out_digested < s.out_length) {
        EVP_DigestUpdate(s.digest, s.out + s.out_digested, size_t(s.out_length - s.out_digested));
        s.out_digested = s.out_length;
    }
    int want = s.out_length - s.out_done;
    int done = write_receive_bytes(s.fd, s.on_disk, s.out + s.out_done, want);
    s.on_disk += done;
    s.out_done = int16_t(s.out_done + done);
    if (done < want) {
        write_errno = errno;
        return false;
    }
    s.out_length = s.out_done = s.out_digested = 0;
    disk_back(s);
    return true;
}

void emit(LineService& s, uint8_t b) {
    s.out[s.out_length++] = b;
    ++s.bytes;
}

void emit_line_end(LineService& s) {
    emit(s, CR);
    emit(s, LF);
}

// A stored program opens with its '%' line, whether the NC sent one or not,
// so that the catalogue finds its O line next; blank lines between go.
void open_program(LineService& s) {
    if (!s.opened) {
        emit(s, '%');
        s.opened = 1;
    }
    if (!s.open_line_ended) {
        emit_line_end(s);
        s.open_line_ended = 1;
    }
}

// And closes with its own '%' line, whichever end the NC gave it.
void close_program(LineService& s) {
    if (s.closed) return;
    if (s.line_length) {
        emit_line_end(s);
        note_program_line(s);
        s.line_length = 0;
    }
    emit(s, '%');
    emit_line_end(s);
    s.closed = 1;
}

// The program's number, read as everywhere in the station, and the part
// name in its line's comment.
void note_program_line(LineService& s) {
    s.line[s.line_length] = 0;
    if (!s.first_line_seen) {
        // As the path scan reads it: after the first '(' up to ')' or the end.
        const char* open = std::strchr(s.line, '(');
        s.named = open && open[1] && open[1] != ')';
        s.first_line_seen = 1;
    }
    if (s.requests && !s.request_kind)
        s.request_kind = parse_request_comment(s.line, s.request_name, sizeof s.request_name);
    if (s.number.state != NUMBER_LOOKING) return;
    for (const char* c = s.line; *c; ++c) program_number_take(&s.number, uint8_t(*c));
    if (program_number_take(&s.number, LF) != NUMBER_FOUND) return;
    std::snprintf(s.o_number, sizeof s.o_number, "O%s", s.number.digits);
    const char* p = s.line;
    s.part[0] = 0;
    if (const char* open = std::strchr(p, '(')) {
        const char* close = std::strchr(open + 1, ')');
        size_t len = close ? size_t(close - open - 1) : std::strlen(open + 1);
        if (len >= sizeof s.part) len = sizeof s.part - 1;
        std::memcpy(s.part, open + 1, len);
        s.part[len] = 0;
    }
}

bool numbered(const LineService& s) {
    size_t digits = s.o_number[0] ? std::strlen(s.o_number) - 1 : 0;
    return digits >= 1 && digits <= 7;
}

// The 8.3 name: o and the O number's digits, or, without a usable O number,
// n and seven hex digits of the program's digest (store_numberless).
void base_name(const LineService& s, uint32_t digest, char* base, int size) {
    if (numbered(s)) std::snprintf(base, size_t(size), "o%s", s.o_number + 1);
    else std::snprintf(base, size_t(size), "n%07x", unsigned(digest & 0xFFFFFFF));
}

void start_digest(LineService& s) {
    free_digest(s);
    s.digest = EVP_MD_CTX_new();
    if (s.digest && EVP_DigestInit_ex(s.digest, EVP_sha256(), nullptr) != 1) free_digest(s);
}

void free_digest(LineService& s) {
    if (s.digest) EVP_MD_CTX_free(s.digest);
    s.digest = nullptr;
}

// What the file took, as a number for a name, and whether the disk holds
// exactly that: read back before the file goes into place.
bool check_digest(LineService& s, uint32_t* name_digest) {
    uint8_t took[32] = {};
    unsigned len = 0;
    bool ok = s.digest && EVP_DigestFinal_ex(s.digest, took, &len) == 1 && len == 32;
    free_digest(s);
    *name_digest = uint32_t(took[0]) << 24 | uint32_t(took[1]) << 16 | uint32_t(took[2]) << 8 | took[3];
    uint8_t disk[32];
    return ok && receive_file_digest(s.temp_path, disk) && std::memcmp(took, disk, 32) == 0;
}
