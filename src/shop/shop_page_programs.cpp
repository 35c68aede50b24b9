// The Programs pages: the released library as a tree, and for a program
// its revisions (author, date, reason), the difference between any two side
// by side, which machines received which revision when, and, for a
// programmer, its release.
#include <set>

#include "shop/shop_html.h"
#include "shop/shop_log.h"
#include "shop/shop_service.h"

namespace {

// Builds the pages around a program of the vault: the list of programs, one program's history, the
// difference between two of its revisions, and its release. The reading pages draw on the vault's
// picture and history, while the difference and the release go to the repository itself. Requests
// that name a program pass known_path first, which answers unknown ones, so the code after it can
// rely on the path. A release ends with a refresh of the vault and a redirect back to the
// program's page.
std::string short_id(const std::string& commit) { return commit.substr(0, 12); }

// The path is encoded for the query first and escaped for the attribute second; the visible text
// needs only the escaping.
std::string program_link(const std::string& path, const std::string& text) {
    return "<a href=\"/program?path=" + html_text(url_part(path)) + "\">" + html_text(text) + "</a>";
}

// The tree of paths as nested lists, folders first in path order.
std::string tree_html(const std::map<std::string, std::string>& files) {
    std::string out = "<ul class=\"tree\">";
    // This is the chain of folders whose lists are not closed yet. After a/b/x.nc it holds a and
    // b; for a/c.nc the common start is a, so b is closed and c.nc lands in the list of a. It
    // depends on the map's sorting: paths below the same folder follow each other, so no folder is
    // opened twice.
    std::vector<std::string> open;  // the folders open now
    for (const auto& [path, blob] : files) {
        std::vector<std::string> parts;
        size_t i = 0;
        // i ends just behind the last slash, so path.substr(i) below is the bare file name and
        // parts holds folders only. A path without a slash has no parts and goes into the
        // outermost list.
        for (size_t slash; (slash = path.find('/', i)) != std::string::npos; i = slash + 1) parts.push_back(path.substr(i, slash - i));
        size_t same = 0;
        while (same < open.size() && same < parts.size() && open[same] == parts[same]) ++same;
        // Folders left behind are closed before new ones are opened, otherwise a new folder would
        // be nested in its neighbour.
        while (open.size() > same) {
            out += "</ul></li>";
            open.pop_back();
        }
        for (size_t k = same; k < parts.size(); ++k) {
            out += "<li>" + html_text(parts[k]) + "/<ul>";
            open.push_back(parts[k]);
        }
        out += "<li>" + program_link(path, path.substr(i)) + "</li>";
    }
    // The folders of the last path are still open here and need their end tags.
    while (!open.empty()) {
        out += "</ul></li>";
        open.pop_back();
    }
    return out + "</ul>";
}

void programs_page(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const ShopSession& s = shop_session_of(req);
    // Taken once, so that the released tree and the list of waiting programs compare the same
    // state.
    auto p = ctx.vault->picture();
    std::string body = shop_vault_notice(ctx);
    body += "<h2>Released</h2>";
    body += p->release.empty() ? "<p>Nothing is released yet.</p>" : tree_html(p->release);
    // Three cases meet here: new on main, other content than the released one, and, marked by an
    // empty blob, released but gone from main. With main a=1, b=2 and release a=1, b=3, c=4, the
    // map gets b=2 and c empty; a is left out because its blobs agree.
    std::map<std::string, std::string> waiting;
    for (const auto& [path, blob] : p->main) {
        auto r = p->release.find(path);
        if (r == p->release.end() || r->second != blob) waiting[path] = blob;
    }
    for (const auto& [path, blob] : p->release)
        if (!p->main.count(path)) waiting[path] = "";
    if (!waiting.empty()) {
        body += "<h2>On main, not released</h2><ul>";
        for (const auto& [path, blob] : waiting)
            body += "<li>" + program_link(path, path) + (blob.empty() ? " (gone from main)" : "") + "</li>";
        body += "</ul>";
    }
    shop_send(res, html_page("Programs", &s, body));
}

// The path of a request, if it names a program the vault holds.
bool known_path(ShopContext& ctx, const httplib::Request& req, std::string* path, httplib::Response& res) {
    *path = shop_field(req, "path", 300);
    auto p = ctx.vault->picture();
    // The form of the path is checked before the lookup. Being on either side is enough, so a
    // released program that is gone from main keeps its page. On false the 404 is already in res,
    // and the caller has only to return.
    if (shop_program_path_ok(*path) && (p->release.count(*path) || p->main.count(*path))) return true;
    shop_send(res, html_page("Programs", &shop_session_of(req),
                             "<p class=\"err\">No program " + html_text(*path) + " in the vault.</p>"
                             "<p><a href=\"/programs\">Programs</a></p>"), 404);
    return false;
}

std::string revision_select(const char* name, const std::vector<vault::Revision>& revisions, size_t chosen) {
    std::string out = std::string("<select name=\"") + name + "\">";
    for (size_t k = 0; k < revisions.size(); ++k) {
        const vault::Revision& r = revisions[k];
        // A commit that removed the program has no file to compare. k still counts it, since
        // chosen is an index into the whole list.
        if (r.removed) continue;
        out += "<option value=\"" + html_text(r.commit) + "\"" + (k == chosen ? " selected" : "") + ">" +
               html_text(short_id(r.commit) + " " + r.time + " " + r.author) + "</option>";
    }
    return out + "</select>";
}

void program_page(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const ShopSession& s = shop_session_of(req);
    std::string path;
    if (!known_path(ctx, req, &path, res)) return;
    std::string error;
    std::string body = shop_vault_notice(ctx);
    // h below refers into the object held here, so this pointer has to stay in scope until the
    // page is built. Without a history the page is answered as a 500 with the reason.
    std::shared_ptr<const ShopProgramHistory> history = ctx.vault->history(path, &error);
    if (!history) {
        shop_send(res, html_page(path, &s, body + "<p class=\"err\">History not read: " + html_text(error) + "</p>"), 500);
        return;
    }
    const ShopProgramHistory& h = *history;
    // A single revision has nothing to be compared with. The second entry is preselected on the
    // left and the first on the right.
    if (h.revisions.size() >= 2) {
        body += "<form method=\"get\" action=\"/program/diff\"><input type=\"hidden\" name=\"path\" value=\"" +
                html_text(path) + "\">Compare " + revision_select("left", h.revisions, 1) + " with " +
                revision_select("right", h.revisions, 0) +
                " <label><input type=\"checkbox\" name=\"nseq\" value=\"1\"> sequence numbers do not count</label> "
                "<button type=\"submit\">Compare</button></form>";
    }
    // Leaving the form out only spares a viewer a useless button; a POST can be sent without it,
    // so release asks for the permission itself.
    if (s.role == ShopRole::programmer) {
        body += "<form method=\"post\" action=\"/release\" id=\"release\">" + html_csrf_field(s) +
                "<input type=\"hidden\" name=\"path\" value=\"" + html_text(path) +
                "\"><label>Reason <input name=\"reason\" required maxlength=\"200\" size=\"40\"></label> "
                "<button type=\"submit\">Release as on main</button></form>";
    }
    body += "<h2>Revisions</h2><table id=\"revisions\"><thead><tr><th>Revision</th><th>Branch</th><th>Author</th>"
            "<th>Date</th><th>Reason</th></tr></thead><tbody>";
    for (const vault::Revision& r : h.revisions)
        body += "<tr><td><code>" + html_text(short_id(r.commit)) + "</code></td><td>" + html_text(r.branch) +
                "</td><td>" + html_text(r.author) + "</td><td>" + html_text(r.time) + "</td><td>" +
                html_text(r.reason) + (r.removed ? " (removed)" : "") + "</td></tr>";
    body += "</tbody></table><h2>Received by the machines</h2><table id=\"deliveries\"><thead><tr><th>Start</th>"
            "<th>Station</th><th>Machine</th><th>Revision</th><th>Outcome</th><th>SHA-256</th></tr></thead><tbody>";
    for (const vault::AuditEntry& e : h.deliveries) {
        body += "<tr><td>" + html_text(e.start) + "</td><td>" + html_text(e.station) + "</td><td>" +
                html_text(e.nc_name) + "</td><td><code>" + html_text(short_id(e.revision)) + "</code></td><td>" +
                html_text(e.outcome) + "</td><td><code>" + html_text(e.sha256) + "</code></td></tr>";
    }
    body += "</tbody></table>";
    // The history may hold fewer sends than there were; with 50 listed of 120 the page says so,
    // and with equal numbers the line is left out.
    if (h.deliveries_total > h.deliveries.size())
        body += "<p>The newest " + std::to_string(h.deliveries.size()) + " of " + std::to_string(h.deliveries_total) +
                " sends; the Transfers page has them all.</p>";
    shop_send(res, html_page(path, &s, body));
}

void diff_page(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const ShopSession& s = shop_session_of(req);
    std::string path;
    if (!known_path(ctx, req, &path, res)) return;
    std::string left = shop_field(req, "left", 100), right = shop_field(req, "right", 100);
    // Both are checked before they are joined with the path as commit:path, the form in which Git
    // names a file within a commit.
    if (!shop_commit_ok(left) || !shop_commit_ok(right)) {
        shop_send(res, html_page(path, &s, "<p class=\"err\">Two revisions are needed.</p>"), 400);
        return;
    }
    vault::DiffOptions options;
    // A browser sends a checkbox only when it is ticked, so without the field sequence numbers
    // count as differences.
    options.ignore_sequence = shop_field(req, "nseq", 2) == "1";
    vault::Diff diff;
    std::string error;
    if (!vault::office_diff_revisions(ctx.vault->repo(), left + ":" + path, right + ":" + path, options, &diff, &error)) {
        shop_send(res, html_page(path, &s, "<p class=\"err\">" + html_text(error) + "</p>"), 404);
        return;
    }
    std::string body = "<p>" + program_link(path, "Back to " + path) + "</p>" + shop_diff_html(diff);
    shop_send(res, html_page("Difference in " + path, &s, body));
}

void release(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // The permission comes before the path and the reason, and all three before the repository is
    // touched, so a refused request changes nothing.
    if (!shop_may_change(req, res)) return;
    const ShopSession& s = shop_session_of(req);
    std::string path;
    if (!known_path(ctx, req, &path, res)) return;
    std::string reason = shop_field(req, "reason", 400), why;
    if (!shop_reason_ok(reason, &why)) {
        shop_send(res, html_page(path, &s, "<p class=\"err\">Not released: " + html_text(why) + ".</p>"), 400);
        return;
    }
    // The author is the user of the session and not a field of the form, so nobody can release
    // under another name by editing the request.
    vault::OfficeResult r = vault::office_release(ctx.vault->repo(), {path}, {s.user, ""}, reason);
    if (!r.ok) {
        shop_send(res, html_page(path, &s, "<p class=\"err\">Not released: " + html_text(r.error) + "</p>"), 409);
        return;
    }
    shop_log("%s released %s as %s: %s", s.user.c_str(), shop_log_text(path).c_str(), r.commit.c_str(),
             shop_log_text(reason).c_str());
    // The response leaves after the handler returns, so the refresh comes before the browser's
    // request for the page it is sent to.
    ctx.vault->refresh_now();
    // 303 makes the browser fetch the page with GET, so reloading it does not post the release
    // again.
    res.set_redirect("/program?path=" + url_part(path), 303);
}

}  // namespace

std::string shop_diff_html(const vault::Diff& diff) {
    std::string out = "<table class=\"diff\" id=\"diff\"><thead><tr><th></th><th>" + html_text(diff.left) +
                      "</th><th></th><th>" + html_text(diff.right) + "</th></tr></thead><tbody>";
    if (!diff.differs) out += "<tr><td colspan=\"4\">The two are the same.</td></tr>";
    // Line number 0 stands for no line on this side and gives two empty cells, so that a row keeps
    // its four columns.
    auto cell = [](int number, const std::string& text, const char* cls) {
        if (!number) return std::string("<td></td><td></td>");
        return "<td>" + std::to_string(number) + "</td><td class=\"" + cls + "\">" + html_text(text) + "</td>";
    };
    const auto& lines = diff.lines;
    for (size_t i = 0; i < lines.size();) {
        if (lines[i].kind == ' ') {
            out += "<tr>" + cell(lines[i].left_line, lines[i].text, "") + cell(lines[i].right_line, lines[i].text, "") + "</tr>";
            ++i;
            continue;
        }
        // A run of removed lines and the run of added lines right after it are laid side by side.
        // With two removed and three added there are three rows, the last with an empty left side;
        // with only added lines gone is 0 and the left side stays empty throughout.
        size_t gone_end = i;
        while (gone_end < lines.size() && lines[gone_end].kind == '-') ++gone_end;
        size_t came_end = gone_end;
        while (came_end < lines.size() && lines[came_end].kind == '+') ++came_end;
        size_t gone = gone_end - i, came = came_end - gone_end;
        for (size_t k = 0; k < std::max(gone, came); ++k) {
            out += "<tr>";
            out += k < gone ? cell(lines[i + k].left_line, lines[i + k].text, "del") : cell(0, "", "");
            out += k < came ? cell(lines[gone_end + k].right_line, lines[gone_end + k].text, "add") : cell(0, "", "");
            out += "</tr>";
        }
        // Continues behind both runs. A line of any other kind leaves came_end at i, and the
        // single step keeps the loop from standing still on it.
        i = came_end > i ? came_end : i + 1;
    }
    return out + "</tbody></table>";
}

// Only the release is a POST; the three GET pages change nothing in the repository. ctx is held by
// reference and has to outlive the server.
void shop_programs_routes(httplib::Server& server, ShopContext& ctx) {
    server.Get("/programs", [&ctx](const httplib::Request& req, httplib::Response& res) { programs_page(ctx, req, res); });
    server.Get("/program", [&ctx](const httplib::Request& req, httplib::Response& res) { program_page(ctx, req, res); });
    server.Get("/program/diff", [&ctx](const httplib::Request& req, httplib::Response& res) { diff_page(ctx, req, res); });
    server.Post("/release", [&ctx](const httplib::Request& req, httplib::Response& res) { release(ctx, req, res); });
}
