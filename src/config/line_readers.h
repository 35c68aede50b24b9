// The two line readers through which every text file is read.
#pragma once

#include "pc/pc.h"

constexpr int LINE_BUFFER_SIZE = 128;  // a content line has at most 127 characters

// Next non-empty content line, '#' starting a comment; null at the end.
char* read_content_line(char* buffer, PcFile* stream);
// The same, '#' being ordinary text.
char* read_program_line(char* buffer, PcFile* stream);
// Whether the stream holds a CR that is not part of a CR LF: the readers
// then see one long line where its writer saw several. Rewinds it.
int16_t has_lone_cr(PcFile* stream);
