// Code page 437 as Unicode code points, control-range pictographs included.
#pragma once

#include <cstdint>
#include <string>

extern const char32_t cp437_unicode[256];
// Appends the UTF-8 form of one code page 437 byte.
void cp437_append_utf8(std::string& out, uint8_t byte);
// The code page 437 byte that shows this code point (printable ASCII, then
// the glyphs above 127, then the control-range pictographs), or -1 when the
// PC has no such glyph.
int cp437_from_unicode(char32_t cp);
