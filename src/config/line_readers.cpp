// The two line readers. Both turn a text stream into non-empty lines with the
// leading blanks and the line end removed; the content reader also drops
// '#' comments, for the files people edit by hand.
#include "config/line_readers.h"

namespace {

// One physical line of at most 127 characters into the caller's buffer, with
// leading blanks and tabs skipped and, when stop_at_hash, a comment dropped.
// Returns null at the end of the stream; skips lines that come out empty.
char* read_line(char* buffer, PcFile* stream, bool stop_at_hash) {
    char line[LINE_BUFFER_SIZE];
    for (;;) {
        // A longer line comes back in pieces of 127, each a line of its own.
        if (!pc_fgets(line, LINE_BUFFER_SIZE, stream)) return nullptr;
        int start = 0;
        while (line[start] == ' ' || line[start] == '\t') ++start;
        int n = 0;
        for (int i = start; line[i] && line[i] != '\n'; ++i) {
            if (stop_at_hash && line[i] == '#') break;
            buffer[n++] = line[i];
        }
        buffer[n] = 0;
        if (n > 0) return buffer;
    }
}

}  // namespace

char* read_content_line(char* buffer, PcFile* stream) { return read_line(buffer, stream, true); }

char* read_program_line(char* buffer, PcFile* stream) { return read_line(buffer, stream, false); }

int16_t has_lone_cr(PcFile* stream) {
    pc_rewind(stream);
    int c;
    while ((c = pc_fgetc(stream)) >= 0 && c != '\r') {
    }
    pc_rewind(stream);
    return c == '\r' ? 1 : 0;
}
