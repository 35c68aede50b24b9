// The rules of what goes out to an NC from a program file, shared by the
// foreground engine and the background transfers of the line service: the
// program count, the order of the programs (FIRSTLAST), where a program
// starts, which file bytes are sent and what each line end becomes. The
// cursor only reads the file; whoever drives it sends, waits and shows.
#pragma once

#include <cstdint>

struct NcRecord;
struct PcFile;

// What the next step of a transfer is.
enum CursorStep : int16_t {
    CURSOR_BYTE = 0,          // *byte: a file byte; see cursor_sends
    CURSOR_PROGRAM_START = 1, // a new program starts: the prompt or pause, then cursor_program_started
    CURSOR_FINISHED = 2,      // end of the file, or the first program has gone out last
    CURSOR_NO_PROGRAM_START = 3,  // FIRSTLAST met no 'O' at a line start to stop at
};

struct ProgramCursor {
    PcFile* file;
    int16_t count;    // programs in the file
    int16_t counter;  // program starts passed
    int16_t shown;    // number the last program heading showed
    bool line_start;
    bool first_program;
    bool wraps;       // FIRSTLAST with more than one program
    int16_t passes;   // passes begun at the start of the file
    int16_t held;     // the 'O' of a program start, given next; -1 none
};

// The program count: lines whose first character is 'O'.
int16_t count_programs(PcFile* file);
// Ready to send: the count taken, the file at its start, the first program
// skipped under FIRSTLAST. The first heading shows 1.
void cursor_begin(ProgramCursor* c, PcFile* file, int16_t count);
// Whether the next step reads a new file byte (not the held 'O' of a start).
bool cursor_reads_file(const ProgramCursor* c);
int16_t cursor_step(ProgramCursor* c, int16_t* byte);
// The start's prompt or pause is over: the new heading's number.
int16_t cursor_program_started(ProgramCursor* c);

// How a file byte goes out: a '%' and a CR never do (the NC gets the line
// end of the NC for an LF); what the screen shows of it. The cursor keeps
// the line-start flag itself.
inline bool cursor_sends(int16_t byte) { return byte != '%' && byte != 13; }

// Bytes a whole transfer of the file puts on the line to this NC, by a dry
// run of the cursor: leader, opening line end, prompts' program marks, the
// program bytes with the NC's line ends, the closing '%' and the trailer.
// Leaves the file at its start.
int32_t program_bytes_on_line(PcFile* file, const NcRecord* nc, int16_t count);

// What goes out to this NC for each line end of the file.
const char* nc_line_end(const NcRecord* nc);
// Whether a transfer to this NC opens with a line end (any beyond a bare LF).
bool opens_with_line_end(const NcRecord* nc);
// The NC's own flow-control characters.
uint8_t nc_xon(const NcRecord* nc);
uint8_t nc_xoff(const NcRecord* nc);
