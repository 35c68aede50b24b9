// The HTTP(S) server of the shop page: the login before every page, the
// log-out, the headers every answer carries, the little script, and the
// helpers of the pages.
#include <ctime>

#include "shop/shop_html.h"
#include "shop/shop_log.h"
#include "shop/shop_service.h"

namespace {

constexpr const char* SESSION_COOKIE = "veldar_session";
constexpr const char* LOGIN_COOKIE = "veldar_login";  // the login form's own token, before a session exists
// Bytes of request body the server accepts, set in shop_make_server; the forms here are far
// smaller.
constexpr size_t MAX_BODY = 64 * 1024;
constexpr int THREADS = 64;  // each live Machines page holds one

// The check before routing fills this and the handler reads it later on the same worker thread.
// Threads serve many requests in turn, so the check must clear it first, or a request could see
// the session of the one before.
thread_local ShopSession current_session;

// Only the live table uses it; every page works without.
const char APP_JS[] = R"JS((function () {
  var table = document.getElementById('machines');
  if (!table || !window.EventSource) return;
  var body = table.tBodies[0];
  var source = new EventSource('/machines/events?since=' + encodeURIComponent(table.getAttribute('data-since') || '0'));
  source.addEventListener('row', function (e) {
    var holder = document.createElement('tbody');
    holder.innerHTML = e.data;
    var row = holder.firstElementChild;
    if (!row) return;
    var old = document.getElementById(row.id);
    if (old) { old.replaceWith(row); } else {
      var key = row.getAttribute('data-key'), before = null;
      for (var i = 0; i < body.rows.length; i++)
        if (body.rows[i].getAttribute('data-key') > key) { before = body.rows[i]; break; }
      body.insertBefore(row, before);
    }
    if (row.getAttribute('data-nc') !== '0') {
      var lone = document.getElementById(row.getAttribute('data-station-row'));
      if (lone) lone.remove();
    }
    var live = document.getElementById('live');
    if (live) live.textContent = 'live';
  });
  source.onerror = function () {
    var live = document.getElementById('live');
    if (live) live.textContent = 'reconnecting';
  };
})();
)JS";

// Looks through each Cookie header in turn and returns the first cookie whose whole name matches,
// or an empty string. In "a=1; veldar_session=ab" the second piece has its leading space skipped
// and gives "ab". Only the first '=' splits a pair, so a value may contain more of them.
std::string cookie_value(const httplib::Request& req, const std::string& name) {
    for (size_t n = 0; n < req.get_header_value_count("Cookie"); ++n) {
        std::string header = req.get_header_value("Cookie", n);
        size_t i = 0;
        while (i < header.size()) {
            size_t end = header.find(';', i);
            if (end == std::string::npos) end = header.size();
            std::string pair = header.substr(i, end - i);
            // Moved on before any continue, so an empty piece, as in "a=1;;b=2", cannot stall the
            // loop.
            i = end + 1;
            size_t b = pair.find_first_not_of(' ');
            if (b == std::string::npos) continue;
            size_t eq = pair.find('=', b);
            if (eq != std::string::npos && pair.compare(b, eq - b, name) == 0) return pair.substr(eq + 1);
        }
    }
    return "";
}

// Secure even over the plain HTTP that shop.ini allows on loopback: browsers
// keep such cookies for a loopback address, and send them nowhere else.
std::string cookie(const std::string& name, const std::string& value, int max_age = -1) {
    // HttpOnly keeps the token from page scripts, and SameSite=Strict keeps the browser from
    // sending it with requests started by other sites. The value is not escaped, so it must hold
    // no ';'.
    std::string c = name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Secure";
    // Without Max-Age the cookie lasts until the browser ends its session; 0 makes the browser
    // drop it at once, which is how logout uses it.
    if (max_age >= 0) c += "; Max-Age=" + std::to_string(max_age);
    return c;
}

// The token goes into a hidden field and show_login puts the same one into the cookie; do_login
// later compares the two.
std::string login_page(const std::string& token, const std::string& message) {
    std::string body;
    if (!message.empty()) body += "<p class=\"err\">" + html_text(message) + "</p>";
    body += "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"csrf\" value=\"" + html_text(token) +
            "\"><p><label>User <input name=\"user\" autocomplete=\"username\" required autofocus></label></p>"
            "<p><label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" "
            "required></label></p><p><button type=\"submit\">Log in</button></p></form>";
    return html_page("Log in", nullptr, body);
}

// Exactly 64 lower-case hex digits. show_login replaces a cookie of any other shape with a new
// token.
bool token_form(const std::string& t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The login form's token stays what the browser holds: a second tab, or the
// browser's own look for an icon, must not spoil the first form.
void show_login(const httplib::Request& req, httplib::Response& res, const std::string& message, int status) {
    std::string token = cookie_value(req, LOGIN_COOKIE);
    if (!token_form(token)) token = shop_random_token();
    // Sent again even when the token was kept, so that cookie and hidden field agree in every
    // answer.
    res.set_header("Set-Cookie", cookie(LOGIN_COOKIE, token));
    shop_send(res, login_page(token, message), status);
}

// The checks run from cheap to dear: the form's token, then the limit on failed logins, then the
// password hash, which is slow on purpose. Each refusal shows the login form again with its own
// status.
void do_login(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    std::string name = shop_field(req, "user", 64);
    std::string password = shop_field(req, "password", 1024);
    // Only for the log lines; the checks below use the name as it was entered.
    std::string who = shop_log_text(name, 40);
    const std::string& address = req.remote_addr;
    if (!shop_tokens_equal(shop_field(req, "csrf", 128), cookie_value(req, LOGIN_COOKIE))) {
        shop_log("login of %s from %s refused: the form's token does not match", who.c_str(), address.c_str());
        show_login(req, res, "The form has expired; please log in again.", 403);
        return;
    }
    int64_t now = ctx.now_s();
    // Asked before the password is checked, so a login refused here costs no hashing. Such a
    // refusal, like a token that does not match, is not itself counted as a failed login.
    if (!ctx.limit.allowed(address, name, now)) {
        shop_log("login of %s from %s refused: too many failed logins", who.c_str(), address.c_str());
        show_login(req, res, "Too many failed logins; wait five minutes.", 429);
        return;
    }
    ShopRole role;
    bool ok = ctx.users->check(name, password, &role);
    // Overwrites this copy of the password before the result is looked at, so both outcomes pass
    // through it. A plain memset could be dropped by the compiler, as the string is not read
    // again.
    explicit_bzero(password.data(), password.size());
    if (!ok) {
        ctx.limit.failed(address, name, now);
        shop_log("login of %s from %s failed", who.c_str(), address.c_str());
        // The same words for an unknown name and a wrong password, so the answer does not tell
        // which names exist.
        show_login(req, res, "User name or password wrong.", 401);
        return;
    }
    ctx.limit.succeeded(name);
    // An empty token means that no session was opened; it must not reach the cookie.
    std::string token = ctx.sessions.open(name, role, now);
    if (token.empty()) {
        shop_send(res, html_page("Error", nullptr, "<p>No session could be made.</p>"), 500);
        return;
    }
    shop_log("login of %s (%s) from %s", who.c_str(), shop_role_name(role), address.c_str());
    res.set_header("Set-Cookie", cookie(SESSION_COOKIE, token));
    // Status 303 makes the browser fetch the next page with GET, so reloading it does not send the
    // password again.
    res.set_redirect("/machines", 303);
}

}  // namespace

// Ignores the request and gives the calling thread's session. The reference holds the right
// session only on that thread and until its next request; code that keeps it longer must copy it.
const ShopSession& shop_session_of(const httplib::Request&) { return current_session; }

std::string shop_session_token(const httplib::Request& req) { return cookie_value(req, SESSION_COOKIE); }

void shop_send(httplib::Response& res, const std::string& html, int status) {
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

// An absent field gives an empty string, so callers cannot tell it from one left blank. The limit
// counts bytes, and the cut can fall inside a UTF-8 character.
std::string shop_field(const httplib::Request& req, const char* name, size_t limit) {
    std::string v = req.get_param_value(name);
    if (v.size() > limit) v.resize(limit);
    return v;
}

std::string shop_time_text(int64_t s) {
    time_t t = time_t(s);
    struct tm tm {};
    // localtime_r fills the caller's own struct; localtime would share one between the worker
    // threads.
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Each unit runs on until the next one reaches two, so no singular form is needed: 119 gives "119
// s", 120 "2 min", 7199 "119 min", 7200 "2 h" and 172800 "2 days". Division rounds down. A
// negative age, possible when the clock is set back, counts as 0.
std::string shop_age_text(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 120) return std::to_string(seconds) + " s";
    if (seconds < 7200) return std::to_string(seconds / 60) + " min";
    if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " days";
}

std::string shop_vault_notice(ShopContext& ctx) {
    int64_t since = 0;
    std::string problem = ctx.vault->problem(&since);
    if (problem.empty()) return "";
    auto p = ctx.vault->picture();
    std::string text = "The vault's central repository is away (" + problem + ").";
    // A fetched_s of zero stands for no fetch so far, so no age is worked out from it.
    if (p->fetched_s)
        text += " Shown: the state fetched at " + shop_time_text(p->fetched_s) + ", " +
                shop_age_text(ctx.now_s() - p->fetched_s) + " ago.";
    else
        text += " Nothing has been fetched yet.";
    // The problem text is put in raw above and escaped here, once, with the whole sentence.
    return "<p class=\"warn\" id=\"vault-away\">" + html_text(text) + "</p>";
}

// Must come before any change a handler makes. On false the 403 answer is already in res, so the
// handler has only to return. The token is looked at before the role, so a stale form gets the
// same answer whoever sent it.
bool shop_may_change(const httplib::Request& req, httplib::Response& res) {
    const ShopSession& s = shop_session_of(req);
    if (!shop_tokens_equal(shop_field(req, "csrf", 128), s.csrf)) {
        shop_log("%s %s by %s refused: the form's token does not match", req.method.c_str(),
                 shop_log_text(req.path).c_str(), s.user.c_str());
        shop_send(res, html_page("Refused", &s, "<p class=\"err\">The form has expired or came from elsewhere; nothing was changed.</p>"), 403);
        return false;
    }
    if (s.role != ShopRole::programmer) {
        shop_log("%s %s by %s refused: a viewer changes nothing", req.method.c_str(), shop_log_text(req.path).c_str(),
                 s.user.c_str());
        shop_send(res, html_page("Refused", &s, "<p class=\"err\">A viewer may not change anything; nothing was changed.</p>"), 403);
        return false;
    }
    return true;
}

// why is written only when the answer is false. A reason of nothing but spaces and tabs counts as
// empty.
bool shop_reason_ok(const std::string& reason, std::string* why) {
    if (reason.empty() || reason.find_first_not_of(" \t") == std::string::npos) {
        *why = "a reason is needed";
        return false;
    }
    if (reason.size() > 200) {
        *why = "the reason is longer than 200 characters";
        return false;
    }
    // The cast matters: where char is signed, UTF-8 bytes from 0x80 up are negative and would be
    // refused as control characters. Tab is let through; line breaks are not.
    for (char c : reason)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            *why = "the reason must be one line";
            return false;
        }
    return true;
}

// Only builds the server; listening is left to the caller. The handlers hold references to ctx,
// which must therefore outlive the returned server.
std::unique_ptr<httplib::Server> shop_make_server(ShopContext& ctx, std::string* why) {
    std::unique_ptr<httplib::Server> server;
    bool tls = !ctx.config.plain_http();
    if (tls) {
        auto s = std::make_unique<httplib::SSLServer>(ctx.config.cert.c_str(), ctx.config.key.c_str());
        // With a bad certificate or key the constructor still returns an object, so this test is
        // what reports it.
        if (!s->is_valid()) {
            *why = "CERT or KEY not usable: " + ctx.config.cert + ", " + ctx.config.key;
            return nullptr;
        }
        server = std::move(s);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    httplib::Server& svr = *server;
    // The server takes ownership of the pool and deletes it, hence the bare new.
    svr.new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
    svr.set_payload_max_length(MAX_BODY);
    svr.set_keep_alive_timeout(10);
    // Sent with every answer. The policy runs scripts only from this server's own addresses, so
    // the live table's script has to be a route of its own, and inline scripts or onclick
    // attributes would do nothing. connect-src 'self' is what lets that script open its event
    // stream.
    httplib::Headers headers = {
        {"Content-Security-Policy",
         "default-src 'none'; style-src 'unsafe-inline'; script-src 'self'; connect-src 'self'; img-src 'self'; "
         "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
    // 31536000 seconds are 365 days. It is left out over plain HTTP, where browsers ignore it.
    if (tls) headers.emplace("Strict-Transport-Security", "max-age=31536000");
    svr.set_default_headers(headers);

    // Runs before any route is chosen. Unhandled passes the request on to the routes; Handled ends
    // it with what res holds. A new route is therefore behind the login without doing anything
    // itself.
    svr.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
        current_session = ShopSession{};
        // The paths that work without a session; their handlers see the empty one set above.
        if (req.path == "/login" || req.path == "/app.js") return httplib::Server::HandlerResponse::Unhandled;
        // Answered here so that the browser's own request for an icon is not redirected to the
        // login page.
        if (req.path == "/favicon.ico") {
            res.status = 404;
            return httplib::Server::HandlerResponse::Handled;
        }
        ShopSession s;
        ShopRole role;
        std::string token = cookie_value(req, SESSION_COOKIE);
        // Both must hold: the token belongs to a session and the user is still in the users file.
        // Someone removed from the file is turned away at the next request, even with a session
        // open.
        if (ctx.sessions.find(token, ctx.now_s(), &s) && ctx.users->role_of(s.user, &role)) {
            s.role = role;  // a role taken away in the users file holds at once
            current_session = s;
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // A page view can go to the login form and lose nothing. A POST would lose its form in the
        // redirect, so it gets a plain refusal and a log line.
        if (req.method == "GET" || req.method == "HEAD") res.set_redirect("/login", 303);
        else {
            shop_log("%s %s from %s refused: no session", req.method.c_str(), shop_log_text(req.path).c_str(),
                     req.remote_addr.c_str());
            shop_send(res, html_page("Refused", nullptr, "<p>Log in first.</p>"), 403);
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    // Catches what a handler throws. The text of the exception goes to the log only; the browser
    // gets a general page.
    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            // An exception_ptr cannot be read directly, so it is thrown again to reach what().
            // Anything not derived from std::exception stays "unknown".
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        shop_log("%s %s failed: %s", req.method.c_str(), shop_log_text(req.path).c_str(), what.c_str());
        shop_send(res, html_page("Error", nullptr, "<p>The page could not be made; the service's log says why.</p>"), 500);
    });
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // A handler that sent its own page with an error status, such as the 403 of
        // shop_may_change, keeps it; only empty answers are filled in.
        if (!res.body.empty()) return;
        std::string text = res.status == 404 ? "No such page." : "The request was not understood.";
        shop_send(res, html_page("Error", nullptr, "<p>" + html_text(text) + "</p><p><a href=\"/machines\">Machines</a></p>"), res.status);
    });

    svr.Get("/login", [](const httplib::Request& req, httplib::Response& res) { show_login(req, res, "", 200); });
    svr.Post("/login", [&ctx](const httplib::Request& req, httplib::Response& res) { do_login(ctx, req, res); });
    // Checks the form's token itself instead of calling shop_may_change, which would keep viewers
    // from logging out.
    svr.Post("/logout", [&ctx](const httplib::Request& req, httplib::Response& res) {
        const ShopSession& s = shop_session_of(req);
        if (!shop_tokens_equal(shop_field(req, "csrf", 128), s.csrf)) {
            shop_send(res, html_page("Refused", &s, "<p class=\"err\">The form has expired.</p>"), 403);
            return;
        }
        // Ends the session on the server, so the token is of no use even if the browser keeps the
        // cookie. s is this thread's copy, so its user name can still be logged afterwards.
        ctx.sessions.close(cookie_value(req, SESSION_COOKIE));
        shop_log("logout of %s", s.user.c_str());
        res.set_header("Set-Cookie", cookie(SESSION_COOKIE, "", 0));
        res.set_redirect("/login", 303);
    });
    svr.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(APP_JS, "text/javascript; charset=utf-8");
    });
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/machines", 303); });
    shop_machines_routes(svr, ctx);
    shop_transfers_routes(svr, ctx);
    shop_programs_routes(svr, ctx);
    shop_queue_routes(svr, ctx);
    return server;
}
