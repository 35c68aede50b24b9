// git as a child process for the two things the office library leaves to
// its caller: making the service's clone and listing a branch's files.
// An argv, never a shell; no terminal prompt; a time limit.
#pragma once

#include <string>
#include <vector>

// git -C dir args...; false with the first line of its complaint.
bool shop_git(const std::string& dir, const std::vector<std::string>& args, std::string* out, std::string* why,
              int timeout_ms = 120000);
