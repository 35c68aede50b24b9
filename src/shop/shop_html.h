// The HTML of the shop page: every text from outside (a part name, a
// path, a search, a station's payload) goes through html_text, which shows
// it as text whatever it holds; the frame of every page and its forms,
// each with the session's token against requests from other sites.
#pragma once

#include <string>

struct ShopSession;

// Escaped for an element's text or a quoted attribute: & < > " ' as
// entities, a NUL or another control character as its picture (U+2400 on),
// bytes that are not UTF-8 as U+FFFD.
std::string html_text(const std::string& text);
// A value for a query string: every byte but letters, digits and -._~ as %XX.
std::string url_part(const std::string& text);

// A whole page: head, the menu, the body given, the user and the log-out
// form. head_extra goes into the head (a refresh for pages read without script).
std::string html_page(const std::string& title, const ShopSession* session, const std::string& body,
                      const std::string& head_extra = "");
// The hidden field a form carries back.
std::string html_csrf_field(const ShopSession& session);
