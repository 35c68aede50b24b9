// The rules of what goes out from a program file, for every transfer.
#include "rules/program_cursor.h"

#include <cstring>

#include "config/line_readers.h"
#include "config/settings.h"
#include "pc/pc.h"

namespace {

constexpr uint8_t XON = 17;
constexpr uint8_t XOFF = 19;
constexpr int16_t LF = 10;
constexpr int16_t CR = 13;

// Passes over the first program: up to and including the first M30 line.
void skip_first_program(PcFile* file) {
    char line[LINE_BUFFER_SIZE];
    while (read_program_line(line, file))
        if (std::strcmp(line, "M30") == 0) return;
}

}  // namespace

int16_t count_programs(PcFile* file) {
    char line[LINE_BUFFER_SIZE];
    int16_t count = 0;
    while (read_program_line(line, file))
        if (line[0] == 'O' && count < INT16_MAX) ++count;
    return count;
}

void cursor_begin(ProgramCursor* c, PcFile* file, int16_t count) {
    *c = ProgramCursor{};
    c->file = file;
    c->count = count;
    c->line_start = true;
    c->wraps = count > 1 && settings.firstlast != 0;
    c->held = -1;
    c->shown = 1;
    pc_rewind(file);
    if (c->wraps) skip_first_program(file);
}

bool cursor_reads_file(const ProgramCursor* c) { return c->held < 0; }

int16_t cursor_step(ProgramCursor* c, int16_t* byte) {
    if (c->held >= 0) {
        *byte = c->held;
        c->held = -1;
        c->line_start = false;
        return CURSOR_BYTE;
    }
    for (;;) {
        int b = pc_fgetc(c->file);
        if (b < 0) {
            if (!c->wraps || c->counter >= c->count) return CURSOR_FINISHED;
            // A whole pass that met no 'O' at a line start will never meet
            // one, and a file whose programs all start at a line start is
            // through by the second pass: anything longer never ends.
            if (c->passes >= 2 || (c->passes == 1 && !c->first_program)) return CURSOR_NO_PROGRAM_START;
            pc_rewind(c->file);
            ++c->passes;
            continue;
        }
        if (b == 'O' && c->line_start) {
            if (c->first_program) {
                if (c->counter < INT16_MAX) ++c->counter;
                // The first program has gone out last.
                if (c->wraps && c->counter >= c->count) return CURSOR_FINISHED;
                c->held = int16_t(b);
                return CURSOR_PROGRAM_START;
            }
            c->first_program = true;
        }
        // A CR that text mode passed on its own still ends the line start,
        // as the program count reads it; a '%' leaves it as it is.
        if (b == LF) c->line_start = true;
        else if (b != '%') c->line_start = false;
        *byte = int16_t(b);
        return CURSOR_BYTE;
    }
}

int16_t cursor_program_started(ProgramCursor* c) {
    c->shown = int16_t(c->counter + 1);
    c->line_start = false;
    return c->shown;
}

const char* nc_line_end(const NcRecord* nc) {
    switch (nc->lineend) {
    case 1: return "\n";
    case 2: return "\n\r";
    case 3: return "\r\n";
    case 4: return "\n\r\r";
    default: return settings.term != 0 ? "\n\r" : "\n";
    }
}

bool opens_with_line_end(const NcRecord* nc) { return std::strcmp(nc_line_end(nc), "\n") != 0; }

// 0 or out of range keeps DC1 and DC3 (a received 0 cannot be told from
// nothing received).
uint8_t nc_xon(const NcRecord* nc) { return nc->xon > 0 && nc->xon < 256 ? uint8_t(nc->xon) : XON; }
uint8_t nc_xoff(const NcRecord* nc) { return nc->xoff > 0 && nc->xoff < 256 ? uint8_t(nc->xoff) : XOFF; }

int32_t program_bytes_on_line(PcFile* file, const NcRecord* nc, int16_t count) {
    ProgramCursor c;
    cursor_begin(&c, file, count);
    const int32_t end = int32_t(std::strlen(nc_line_end(nc)));
    const int32_t leader = nc->leader > 0 ? nc->leader : 0;
    int32_t total = leader;
    if (opens_with_line_end(nc)) total += end;
    for (;;) {
        int16_t b = 0;
        int16_t step = cursor_step(&c, &b);
        if (step == CURSOR_FINISHED || step == CURSOR_NO_PROGRAM_START) break;
        if (step == CURSOR_PROGRAM_START) {
            if (nc->transfermode == 1) total += 1 + end;
            cursor_program_started(&c);
            continue;
        }
        if (cursor_sends(b)) total += b == LF ? end : 1;
        if (total > INT32_MAX - 16) break;
    }
    pc_rewind(file);
    return total + 1 + leader;
}
