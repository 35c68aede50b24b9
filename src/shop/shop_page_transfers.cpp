// The Transfers page: every send and reception of every station from the
// audit branches, newest first, searched by part, machine, station,
// outcome and date, a page of rows at a time.
#include <algorithm>
#include <cctype>

#include "shop/shop_html.h"
#include "shop/shop_service.h"

namespace {

// Counts rows put into the table, not audit entries read; transfers_page still walks the whole
// audit list to get its total.
constexpr size_t PAGE_ROWS = 100;

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// needle_lower must already be in lower case, since only the haystack's characters are lowered
// during the search: "ab1" finds "XAB12", while "AB1" would find nothing. An empty needle matches,
// so a blank search box filters nothing.
bool contains(const std::string& haystack, const std::string& needle_lower) {
    if (needle_lower.empty()) return true;
    auto it = std::search(haystack.begin(), haystack.end(), needle_lower.begin(), needle_lower.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != haystack.end();
}

// The first field of that name wins; an entry without it gives an empty table cell.
std::string field_of(const vault::AuditEntry& e, const char* name) {
    for (const auto& [k, v] : e.fields)
        if (k == name) return v;
    return "";
}

// Only the value is escaped. Name, label and type go into the HTML as they are, so callers must
// pass fixed text there.
std::string text_input(const char* name, const char* label, const std::string& value, const char* type = "search") {
    return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name + "\" value=\"" +
           html_text(value) + "\"></label> ";
}

void transfers_page(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const ShopSession& s = shop_session_of(req);
    std::string part = shop_field(req, "part", 64), machine = shop_field(req, "machine", 64),
                station = shop_field(req, "station", 64), outcome = shop_field(req, "outcome", 20),
                from = shop_field(req, "from", 10), to = shop_field(req, "to", 10), kind = shop_field(req, "kind", 10);
    // Nine digits at most, so the number fits an unsigned long. Text with anything but digits,
    // such as "-5" or "12a", leaves skip at 0 and shows the first page.
    size_t skip = 0;
    std::string page_text = shop_field(req, "skip", 9);
    if (!page_text.empty() && page_text.find_first_not_of("0123456789") == std::string::npos)
        skip = std::strtoul(page_text.c_str(), nullptr, 10);

    std::string body = shop_vault_notice(ctx);
    // A GET form keeps the search in the address. It has no skip field, so a new search starts
    // again at the newest rows.
    body += "<form method=\"get\" action=\"/transfers\">" + text_input("part", "Part", part) +
            text_input("machine", "Machine", machine) + text_input("station", "Station", station) +
            "<label>Outcome <select name=\"outcome\"><option value=\"\">any</option>";
    // The options have no value attribute, so the browser submits their text, and the loop below
    // compares that text exactly with the entry's outcome.
    for (const char* o : {"finished", "stopped", "timed out", "line lost", "refused"})
        body += std::string("<option") + (outcome == o ? " selected" : "") + ">" + o + "</option>";
    body += "</select></label> <label>Kind <select name=\"kind\"><option value=\"\">any</option>";
    for (const char* k : {"send", "receive"})
        body += std::string("<option") + (kind == k ? " selected" : "") + ">" + k + "</option>";
    body += "</select></label> " + text_input("from", "From", from, "date") + text_input("to", "To", to, "date") +
            "<button type=\"submit\">Search</button></form>";

    // Taken once, so the rows and the total further down are counted from the same picture.
    // Nothing here sorts: the rows keep the order of its audit list.
    auto picture = ctx.vault->picture();
    std::string part_l = lower(part), machine_l = lower(machine), station_l = lower(station);
    std::string rows;
    size_t matched = 0, shown = 0;
    for (const vault::AuditEntry& e : picture->audit) {
        if (!outcome.empty() && e.outcome != outcome) continue;
        if (!kind.empty() && e.kind != kind) continue;
        // The date inputs send YYYY-MM-DD, which sorts as text in date order. Both ends count, so
        // the same day in From and To shows that one day.
        std::string day = e.start.substr(0, 10);
        if (!from.empty() && day < from) continue;
        if (!to.empty() && day > to) continue;
        if (!contains(e.part, part_l) || !contains(e.nc_name, machine_l) || !contains(e.station, station_l)) continue;
        // Counted before the page is cut out, because the total and the Older link need matches
        // beyond this page. With 250 matches and skip 100, the first 100 are passed over, 101 to
        // 200 become rows, and the last 50 are only counted.
        ++matched;
        if (matched <= skip || shown >= PAGE_ROWS) continue;
        ++shown;
        std::string revision = e.revision.substr(0, 12);
        rows += "<tr><td>" + html_text(e.start) + "</td><td>" + html_text(e.end) + "</td><td>" + html_text(e.station) +
                "</td><td>" + html_text(e.nc_name) + "</td><td>" + html_text(e.kind) + "</td><td>" + html_text(e.part) +
                "</td><td>" + html_text(e.file) + "</td><td>" + html_text(field_of(e, "bytes")) + "</td><td>" +
                html_text(e.outcome) + "</td><td><code>" + html_text(revision) + "</code></td><td><code>" +
                html_text(e.sha256) + "</code></td></tr>";
    }
    body += "<p>" + std::to_string(matched) + " of " + std::to_string(picture->audit.size()) + " records";
    if (matched) body += ", " + std::to_string(skip + 1) + " to " + std::to_string(skip + shown) + " shown";
    body += ".</p><table id=\"transfers\"><thead><tr><th>Start</th><th>End</th><th>Station</th><th>Machine</th>"
            "<th>Kind</th><th>Part</th><th>File</th><th>Bytes</th><th>Outcome</th><th>Revision</th><th>SHA-256</th>"
            "</tr></thead><tbody>" + rows + "</tbody></table>";
    // The link repeats every filter and moves skip on by the rows shown, from 100 to 200 after a
    // full second page. url_part encodes each value for the query; html_text then escapes the
    // joining ampersands for the attribute.
    if (skip + shown < matched) {
        std::string query = "part=" + url_part(part) + "&machine=" + url_part(machine) + "&station=" +
                            url_part(station) + "&outcome=" + url_part(outcome) + "&kind=" + url_part(kind) +
                            "&from=" + url_part(from) + "&to=" + url_part(to) + "&skip=" +
                            std::to_string(skip + shown);
        body += "<p><a href=\"/transfers?" + html_text(query) + "\">Older</a></p>";
    }
    shop_send(res, html_page("Transfers", &s, body));
}

}  // namespace

// The handler keeps a reference to ctx, so ctx must outlive the server.
void shop_transfers_routes(httplib::Server& server, ShopContext& ctx) {
    server.Get("/transfers", [&ctx](const httplib::Request& req, httplib::Response& res) { transfers_page(ctx, req, res); });
}
