// The Import queue: the programs the machines sent back that wait for a
// decision, each with its difference from the library; for a programmer
// the decisions (accept, accept as, reject), each with a reason, made as a
// Git commit authored by the logged-in user and pushed at once.
#include "shop/shop_html.h"
#include "shop/shop_log.h"
#include "shop/shop_service.h"

namespace {

// Lists the receptions that wait, shows one with its difference from the library, and carries out
// the decision on it. The three handlers work from the vault's picture; item_page and decide find
// their reception in it with pending_reception, so one that no longer waits there gets a 404. The
// forms of item_page post to the routes set up at the end, which all lead to decide with the
// action fixed by the route. A decision that succeeds refreshes the vault and returns to the queue
// with a line saying what was done.
std::string queue_link(const vault::Reception& r) {
    return "<a href=\"/queue/item?id=" + html_text(url_part(r.id)) + "\">" + html_text(r.id) + "</a>";
}

void queue_page(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const ShopSession& s = shop_session_of(req);
    auto p = ctx.vault->picture();
    std::string body = shop_vault_notice(ctx);
    // decide sends this text along in its redirect. It arrives in the address, where anyone can
    // write anything, so it is escaped like other input.
    std::string done = shop_field(req, "done", 120);
    if (!done.empty()) body += "<p class=\"warn\" id=\"done\">" + html_text(done) + "</p>";
    if (p->pending.empty()) body += "<p>Nothing waits for a decision.</p>";
    else {
        body += "<table id=\"queue\"><thead><tr><th>Reception</th><th>Received</th><th>Station</th><th>Machine</th>"
                "<th>File</th><th>Program</th><th>In the library</th></tr></thead><tbody>";
        for (const vault::Reception& r : p->pending)
            body += "<tr><td>" + queue_link(r) + "</td><td>" + html_text(r.time) + "</td><td>" + html_text(r.station) +
                    "</td><td>" + html_text(r.nc_name) + "</td><td>" + html_text(r.file) + "</td><td>" +
                    html_text(r.o_number) + "</td><td>" +
                    html_text(r.library_path.empty() ? "new" : r.library_path + (r.differs ? " (differs)" : " (same)")) +
                    "</td></tr>";
        body += "</tbody></table>";
    }
    shop_send(res, html_page("Import queue", &s, body));
}

// Takes the reception's id or its commit. The result points into p, so the caller has to keep the
// picture as long as it uses the pointer; null means a malformed id or nothing waiting under it.
const vault::Reception* pending_reception(const ShopVaultPicture& p, const std::string& id) {
    if (!shop_commit_ok(id)) return nullptr;
    for (const vault::Reception& r : p.pending)
        if (r.id == id || r.commit == id) return &r;
    return nullptr;
}

// action is both the last part of the address and the form's id, so it has to be one of the
// actions routed below. button goes into the page as it is: a caller that puts outside text into
// it has to escape it first.
std::string decision_form(const ShopSession& s, const char* action, const std::string& id, const char* button,
                          bool with_path) {
    std::string out = std::string("<form method=\"post\" action=\"/queue/") + action + "\" id=\"" + action + "\">" +
                      html_csrf_field(s) + "<input type=\"hidden\" name=\"id\" value=\"" + html_text(id) + "\">";
    if (with_path) out += "<label>Path on main <input name=\"as\" required size=\"30\"></label> ";
    return out + "<label>Reason <input name=\"reason\" required maxlength=\"200\" size=\"40\"></label> <button type=\"submit\">" +
           button + "</button></form>";
}

void item_page(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const ShopSession& s = shop_session_of(req);
    auto p = ctx.vault->picture();
    std::string id = shop_field(req, "id", 40);
    const vault::Reception* r = pending_reception(*p, id);
    if (!r) {
        shop_send(res, html_page("Import queue", &s, "<p class=\"err\">No reception " + html_text(id) +
                                                         " waits.</p><p><a href=\"/queue\">Import queue</a></p>"), 404);
        return;
    }
    std::string body = shop_vault_notice(ctx);
    body += "<p>" + html_text(r->file) + " from " + html_text(r->nc_name) + " at " + html_text(r->station) + ", " +
            html_text(r->time) + ": " + html_text(r->message) + "</p>";
    if (s.role == ShopRole::programmer) {
        // Plain accept needs a library path to go to, so a new program is offered only the form
        // that asks for one. The joined label is a temporary that lives until the call is over,
        // which is long enough for its c_str.
        if (!r->library_path.empty()) body += decision_form(s, "accept", r->id, ("Accept into " + html_text(r->library_path)).c_str(), false);
        body += decision_form(s, "accept-as", r->id, "Accept as", true);
        body += decision_form(s, "reject", r->id, "Reject", false);
    }
    vault::Diff diff;
    std::string error;
    // Without a library path there is no other side to compare, so no difference is asked for.
    if (r->library_path.empty()) body += "<p>No program of the library has its number: it would be new.</p>";
    else if (vault::office_diff_reception(ctx.vault->repo(), r->commit, "", {}, &diff, &error))
        body += "<h2>Against the library</h2>" + shop_diff_html(diff);
    else
        body += "<p class=\"err\">Difference not made: " + html_text(error) + "</p>";
    shop_send(res, html_page("Reception " + r->id, &s, body));
}

void decide(ShopContext& ctx, const httplib::Request& req, httplib::Response& res, const std::string& action) {
    // item_page shows its forms to programmers only, but a POST can come without them, so the
    // permission is asked for again here, before anything else.
    if (!shop_may_change(req, res)) return;
    const ShopSession& s = shop_session_of(req);
    auto p = ctx.vault->picture();
    std::string id = shop_field(req, "id", 40);
    const vault::Reception* r = pending_reception(*p, id);
    if (!r) {
        shop_send(res, html_page("Import queue", &s, "<p class=\"err\">No reception " + html_text(id) + " waits.</p>"), 404);
        return;
    }
    std::string reason = shop_field(req, "reason", 400), why;
    // Stays empty for accept and reject, even if the request carries such a field, so only
    // accept-as can name a path.
    std::string as = action == "accept-as" ? shop_field(req, "as", 300) : "";
    if (!shop_reason_ok(reason, &why) || (action == "accept-as" && !shop_program_path_ok(as))) {
        // The reason is tested first and its message wins. An empty why is taken to mean that the
        // reason passed and the path did not.
        if (why.empty()) why = "the path must be relative, without \"..\" and without control characters";
        shop_send(res, html_page("Import queue", &s, "<p class=\"err\">Nothing decided: " + html_text(why) + ".</p>"), 400);
        return;
    }
    vault::Author author{s.user, ""};
    // The commit is taken from the reception found in the picture, not from the request, so only
    // something that waits there can be decided.
    vault::OfficeResult result = action == "reject" ? vault::office_reject(ctx.vault->repo(), r->commit, author, reason)
                                                    : vault::office_accept(ctx.vault->repo(), r->commit, as, author, reason);
    if (!result.ok) {
        shop_send(res, html_page("Import queue", &s, "<p class=\"err\">Nothing decided: " + html_text(result.error) + "</p>"), 409);
        return;
    }
    std::string what = action == "reject" ? "rejected" : "accepted";
    // The temporary strings behind these c_str calls live until shop_log returns; the path and the
    // reason come from the form and are made fit for one line.
    shop_log("%s %s reception %s%s as %s: %s", s.user.c_str(), what.c_str(), r->id.c_str(),
             as.empty() ? "" : (" into " + shop_log_text(as)).c_str(), result.commit.c_str(), shop_log_text(reason).c_str());
    std::string id_copy = r->id;
    // Done before the handler returns and the redirect goes out, so that the queue page is asked
    // for only after the refresh.
    ctx.vault->refresh_now();
    res.set_redirect("/queue?done=" + url_part("Reception " + id_copy + " " + what + " (" + result.commit.substr(0, 12) + ")"), 303);
}

}  // namespace

void shop_queue_routes(httplib::Server& server, ShopContext& ctx) {
    server.Get("/queue", [&ctx](const httplib::Request& req, httplib::Response& res) { queue_page(ctx, req, res); });
    server.Get("/queue/item", [&ctx](const httplib::Request& req, httplib::Response& res) { item_page(ctx, req, res); });
    for (const char* action : {"accept", "accept-as", "reject"}) {
        // Each handler captures its own copy of the action, because this string ends with its turn
        // of the loop while the handler stays with the server.
        std::string a = action;
        server.Post("/queue/" + a, [&ctx, a](const httplib::Request& req, httplib::Response& res) { decide(ctx, req, res, a); });
    }
}
