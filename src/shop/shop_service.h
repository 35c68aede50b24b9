// The shop page's service as the handlers see it: the settings, the
// users, sessions and login limit, the Machines table, the vault, and the
// helpers every page uses. The routes are set up in shop_server.cpp; each
// group of pages has a file of its own.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "shop/shop_access.h"
#include "shop/shop_config.h"
#include "shop/shop_machines.h"
#include "shop/shop_users.h"
#include "shop/shop_vault.h"

struct ShopContext {
    ShopConfig config;
    std::unique_ptr<ShopUsers> users;
    ShopSessions sessions;
    ShopLoginLimit limit;
    ShopMachines machines;
    std::unique_ptr<ShopVault> vault;
    std::function<int64_t()> now_s;  // the wall clock; a test may set another
};

// A page of HTML, status 200 unless given.
void shop_send(httplib::Response& res, const std::string& html, int status = 200);
// The form or query field, at most limit bytes (longer: cut, so nothing grows without bound).
std::string shop_field(const httplib::Request& req, const char* name, size_t limit = 256);
// The notice shown above a vault page when the remote is away: the reason
// and the age of what is shown. Empty while it answers.
std::string shop_vault_notice(ShopContext& ctx);
// "YYYY-MM-DD HH:MM:SS" of a time in seconds, local.
std::string shop_time_text(int64_t s);
// "12 s", "5 min", "3 h", "2 days".
std::string shop_age_text(int64_t seconds);

// The page groups: each adds its routes. Every handler is reached only with
// a session (checked before routing); changing ones check the form token
// and the role themselves through shop_may_change.
void shop_machines_routes(httplib::Server& server, ShopContext& ctx);
void shop_transfers_routes(httplib::Server& server, ShopContext& ctx);
void shop_programs_routes(httplib::Server& server, ShopContext& ctx);
void shop_queue_routes(httplib::Server& server, ShopContext& ctx);

// The session of a request (set by the check before routing), and its cookie's token.
const ShopSession& shop_session_of(const httplib::Request& req);
std::string shop_session_token(const httplib::Request& req);
// For a request that changes something: the form's token must be the
// session's and the role a programmer's. Answers 403 itself and logs when not.
bool shop_may_change(const httplib::Request& req, httplib::Response& res);
// A reason for a decision: one line of 1 to 200 characters; false with why.
bool shop_reason_ok(const std::string& reason, std::string* why);

// Makes the server with the routes; null with why (certificate unreadable).
std::unique_ptr<httplib::Server> shop_make_server(ShopContext& ctx, std::string* why);

// Two programs side by side: the library's on the left, the other on the
// right; a run of lines gone beside the run that took its place.
std::string shop_diff_html(const vault::Diff& diff);
