// Escaping and the page frame.
#include "shop/shop_html.h"

#include <cctype>

#include "shop/shop_access.h"

namespace {

// Builds the page's HTML as strings and keeps no state between calls. html_text makes a text fit
// for an element or a quoted attribute, with utf8_length deciding which sequences pass unchanged,
// and url_part does the like for query strings. html_page sends the title, user name and token
// through html_text but inserts body and head_extra as they are, so its callers must have escaped
// the texts inside them.
const char STYLE[] =
    "body{font-family:sans-serif;margin:0;background:#f4f4f4;color:#222}"
    "nav{background:#234;padding:.5em 1em}nav a{color:#fff;margin-right:1.2em;text-decoration:none}"
    "nav form{display:inline;float:right;color:#ccc}main{padding:1em}"
    "table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ccc;padding:.25em .5em;text-align:left}"
    "tr.offline td{color:#999;background:#eee}.warn{background:#fec;padding:.5em}.err{background:#fcc;padding:.5em}"
    ".diff{font-family:monospace;white-space:pre}.diff td{vertical-align:top}.del{background:#fdd}.add{background:#dfd}"
    "progress{width:8em}form.inline{display:inline}";

// Length of the UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_length(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C0 and C1 could only begin overlong forms and F5 upwards would exceed U+10FFFF, so they give
    // 0, as does a continuation byte in first place.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    if (n == 3) {
        // The last six bits are left out because the limits are multiples of 64. E0 80 xx gives 0,
        // an overlong form; ED A0 xx gives 0xD800, a surrogate; both are refused.
        unsigned cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6);
        if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) return 0;
    }
    if (n == 4) {
        // Two bytes decide here: F4 90 gives 0x110000, past the last code point, and is refused.
        unsigned cp = ((c & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    }
    return n;
}

}  // namespace

std::string html_text(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    // The loop has no step of its own: each branch must move i on, or it never ends.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&': out += "&amp;"; ++i; continue;
            case '<': out += "&lt;"; ++i; continue;
            case '>': out += "&gt;"; ++i; continue;
            case '"': out += "&quot;"; ++i; continue;
            case '\'': out += "&#39;"; ++i; continue;
            default: break;
        }
        // Tab and newline stay as they are; a carriage return does not and shows as U+240D.
        if (c == '\t' || c == '\n') {
            out += char(c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            // The control pictures: NUL shows as U+2400, DEL as U+2421.
            unsigned cp = c == 0x7F ? 0x2421 : 0x2400 + c;
            // Written as three UTF-8 bytes: 0x01 becomes U+2401, that is E2 90 81.
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
            ++i;
            continue;
        }
        size_t n = utf8_length(text, i);
        if (n == 0) {
            // Only one byte is skipped, so a valid character right after a bad byte is still
            // found.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string url_part(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Unsigned, since isalnum is undefined for negative values and the shift below must give
        // an index from 0 to 15. A space becomes %20.
        unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string html_csrf_field(const ShopSession& session) {
    return "<input type=\"hidden\" name=\"csrf\" value=\"" + html_text(session.csrf) + "\">";
}

std::string html_page(const std::string& title, const ShopSession* session, const std::string& body,
                      const std::string& head_extra) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" + html_text(title) + " - VELDAR shop</title><style>" + STYLE + "</style>" + head_extra +
        "</head><body>";
    // Without a session the page has neither the menu nor the log-out form.
    if (session) {
        out += "<nav><a href=\"/machines\">Machines</a><a href=\"/transfers\">Transfers</a>"
               "<a href=\"/programs\">Programs</a><a href=\"/queue\">Import queue</a>"
               "<form method=\"post\" action=\"/logout\">" + html_text(session->user) + " (" +
               shop_role_name(session->role) + ") " + html_csrf_field(*session) +
               "<button type=\"submit\">Log out</button></form></nav>";
    }
    out += "<main><h1>" + html_text(title) + "</h1>" + body + "</main></body></html>\n";
    return out;
}
