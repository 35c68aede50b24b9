// The service's log: one line per event on standard error (the journal,
// under systemd), with the time. Texts from outside are passed through
// shop_log_text so that a line stays one line.
#pragma once

#include <string>

void shop_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Control characters as \xNN, at most limit bytes.
std::string shop_log_text(const std::string& text, size_t limit = 120);
