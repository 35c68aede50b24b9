// The Machines page: every station's NCs in one table, kept live by
// server-sent events (one row at a time, as it changes); read without
// script, it refreshes itself every few seconds instead.
#include <chrono>

#include "shop/shop_html.h"
#include "shop/shop_service.h"

namespace {

// Draws the Machines table and keeps it live over a stream of server-sent events. machines_page
// writes all the rows and the change number they stand at; machines_events starts from that
// number, or from the one a reconnecting browser reports, and sends the rows changed since. Both
// draw a row with row_html, so a streamed row has the same id and cells as one drawn with the
// page. A stream waits at most this many milliseconds before it writes something.
constexpr int KEEPALIVE_MS = 15000;  // a comment line keeps proxies from closing a quiet stream

// A missing field and one whose text is null read the same, as empty, so the cells need no case
// for either.
std::string field(const ShopJsonObject& o, const char* name) {
    auto it = o.find(name);
    return it == o.end() || it->second == "null" ? "" : it->second;
}

// Missing or non-numeric text counts as 0, which leaves rate, eta and hold blank and the row
// without a progress bar when it is the total.
long long number(const ShopJsonObject& o, const char* name) {
    std::string v = field(o, name);
    return v.empty() ? 0 : std::atoll(v.c_str());
}

// 3725 gives 1:02:05 and 125 gives 2:05; zero or less gives no text, so an unknown time is blank
// and not 0:00.
std::string duration_text(long long s) {
    if (s <= 0) return "";
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// The row's id: the station's name in hex, so that any name makes a valid one.
std::string row_id(const std::string& station, int nc) {
    static const char hex[] = "0123456789abcdef";
    std::string id = "nc-";
    // Two digits for each byte, so station A1 with NC 2 gets nc-4131-2. The cast keeps a byte
    // above 0x7F from becoming a negative index.
    for (char c : station) {
        id += hex[static_cast<unsigned char>(c) >> 4];
        id += hex[static_cast<unsigned char>(c) & 15];
    }
    return id + "-" + std::to_string(nc);
}

std::string row_html(const ShopNcRow& r) {
    const ShopJsonObject& s = r.state;
    std::string state = r.nc ? field(s, "state") : "";
    std::string cls = r.online ? "" : " class=\"offline\"";
    // data-station-row names the id of the station's row for NC 0, the one drawn while the station
    // has no NC state.
    std::string out = "<tr id=\"" + row_id(r.station, r.nc) + "\" data-key=\"" + html_text(r.station) + "\t" +
                      std::to_string(r.nc) + "\" data-nc=\"" + std::to_string(r.nc) + "\" data-station-row=\"" +
                      row_id(r.station, 0) + "\"" + cls + ">";
    out += "<td>" + html_text(r.station) + (r.online ? "" : " <b>offline</b>") + "</td>";
    if (!r.nc) return out + "<td colspan=\"9\">no machine reported</td></tr>";
    long long bytes = number(s, "bytes"), total = number(s, "total");
    out += "<td>" + html_text(field(s, "name")) + "</td>";
    out += "<td class=\"state\">" + html_text(r.online ? state : "offline (" + state + ")") + "</td>";
    out += "<td>" + html_text(field(s, "part")) + "</td>";
    out += "<td>";
    if (total > 0) {
        // More bytes than the total would push the bar past its end: 1200 of 1000 shows as 100 %,
        // while the Bytes cell keeps 1200 / 1000. Otherwise the percentage is rounded down.
        long long shown = bytes > total ? total : bytes;
        out += "<progress max=\"" + std::to_string(total) + "\" value=\"" + std::to_string(shown) + "\"></progress> " +
               std::to_string(shown * 100 / total) + " %";
    }
    out += "</td><td>" + std::to_string(bytes) + (total > 0 ? " / " + std::to_string(total) : "") + "</td>";
    long long rate = number(s, "rate");
    out += "<td>" + (rate > 0 ? std::to_string(rate) + " cps" : std::string()) + "</td>";
    out += "<td>" + duration_text(number(s, "eta")) + "</td>";
    out += "<td>" + duration_text(number(s, "hold")) + "</td>";
    out += "<td class=\"outcome\">" + html_text(field(s, "outcome")) + "</td></tr>";
    return out;
}

// One server-sent event; each line of the data as a data line of its own.
std::string sse_event(const std::string& name, const std::string& data) {
    std::string out = "event: " + name + "\n";
    size_t i = 0;
    // With <= even empty data gets one data line, and so does an empty rest after a final newline.
    while (i <= data.size()) {
        size_t nl = data.find('\n', i);
        out += "data: " + data.substr(i, nl == std::string::npos ? std::string::npos : nl - i) + "\n";
        if (nl == std::string::npos) break;
        i = nl + 1;
    }
    return out + "\n";
}

void machines_page(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const ShopSession& s = shop_session_of(req);
    uint64_t change = 0;
    // Rows and number come from one call; data-since carries the number to the stream, so a change
    // made between page and stream is still sent.
    std::vector<ShopNcRow> rows = ctx.machines.rows(0, &change);
    std::string body = "<p>Every station's machines, <span id=\"live\">as of loading</span>.</p>";
    if (ctx.config.mqtt.empty()) body += "<p class=\"warn\">No broker is set (MQTT in shop.ini).</p>";
    body += "<table id=\"machines\" data-since=\"" + std::to_string(change) + "\"><thead><tr><th>Station</th><th>NC</th><th>State</th><th>Part</th>"
            "<th>Progress</th><th>Bytes</th><th>Rate</th><th>Time left</th><th>Hold</th><th>Last outcome</th>"
            "</tr></thead><tbody>";
    for (const ShopNcRow& r : rows) body += row_html(r);
    body += "</tbody></table>";
    std::string head = "<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>"
                       "<script src=\"/app.js\" defer></script>";
    shop_send(res, html_page("Machines", &s, body, head));
}

void machines_events(ShopContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // The page shows everything up to the change it was made at; a stream
    // that reconnects says where it stood.
    std::string from = req.get_header_value("Last-Event-ID");
    if (from.empty()) from = shop_field(req, "since", 20);
    // Anything but digits counts as 0, which sends the whole table again instead of failing.
    uint64_t since = from.find_first_not_of("0123456789") == std::string::npos ? std::strtoull(from.c_str(), nullptr, 10) : 0;
    // The provider is called repeatedly for one response; through this shared number each call
    // knows what the earlier ones sent.
    auto last = std::make_shared<uint64_t>(since);
    res.set_header("X-Accel-Buffering", "no");
    std::string token = shop_session_token(req);
    res.set_chunked_content_provider("text/event-stream", [&ctx, last, token](size_t, httplib::DataSink& sink) {
        // The session is checked after the wait and before any write, so one that ended meanwhile
        // gets no further row.
        uint64_t now = ctx.machines.wait(*last, KEEPALIVE_MS);
        // Logged out, or the session ended: the stream ends with it.
        if (ctx.machines.stopping() || !ctx.sessions.alive(token, ctx.now_s())) return false;
        std::string out;
        if (now > *last) {
            // rows sets now again, perhaps higher than wait returned it, so that the id below fits
            // the rows really sent.
            for (const ShopNcRow& r : ctx.machines.rows(*last, &now)) out += sse_event("row", row_html(r));
            // The id follows the rows: a stream cut halfway still reports the old number when it
            // reconnects, and gets those rows again.
            out += "id: " + std::to_string(now) + "\n\n";
            *last = now;
        }
        if (out.empty()) out = ": still here\n\n";
        return sink.write(out.data(), out.size()) && sink.is_writable();
    });
}

}  // namespace

// The handlers hold ctx by reference, so it has to outlive the server.
void shop_machines_routes(httplib::Server& server, ShopContext& ctx) {
    server.Get("/machines", [&ctx](const httplib::Request& req, httplib::Response& res) { machines_page(ctx, req, res); });
    server.Get("/machines/events",
               [&ctx](const httplib::Request& req, httplib::Response& res) { machines_events(ctx, req, res); });
}
