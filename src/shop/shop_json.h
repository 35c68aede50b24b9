// A flat JSON object as the stations publish it (texts, whole numbers,
// null): read strictly, so that anything else is dropped, not guessed at.
#pragma once

#include <map>
#include <string>

// Field name to value: texts unescaped to UTF-8, numbers and null as written.
using ShopJsonObject = std::map<std::string, std::string>;

// false for anything but one flat object (nesting, bad escapes, trailing text).
bool shop_parse_flat_json(const std::string& text, ShopJsonObject* out);
// A text as a JSON string, quotes included.
std::string shop_json_quote(const std::string& text);
