// Names for programs whose O line gives none (PARTNAME): the file name, or
// the text of the program's first comment. Without PARTNAME such a program
// is catalogued with an empty name, as it always was.
#pragma once

#include "pc/pc.h"

constexpr int MAX_PART_NAME = 60;  // what a catalogue entry holds

// For a program whose O line gave no name: with PARTNAME 1 the file name of
// file_path in capitals, without its extension; with 2 the first comment of
// the program (its first two lines, then the lines program has left to
// read), else the file name. Cut to MAX_PART_NAME and logged at DEBUG2. name (at least
// MAX_PART_NAME + 1 characters) stays empty with PARTNAME 0.
void name_unnamed_part(const char* file_path, const char* first, const char* second, PcFile* program, char* name);
