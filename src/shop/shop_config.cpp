// shop.ini read and checked: the rules of a station's veldar.ini for the
// lines, the shop's own keys, and the one rule that keeps the page from
// listening unencrypted anywhere but on loopback.
#include "shop/shop_config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Turns the text of an ini file into a checked ShopConfig. load_shop_config reads the file and
// takes its folder as the base for relative paths; parse_shop_config gathers all keys first and
// then checks them together, so the order of the lines does not matter. The result is built in a
// local object and copied to out only when every check has passed: on false, out is unchanged and
// why holds the reason.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// With base "/etc/shop", "page.pem" becomes "/etc/shop/page.pem". An empty value must stay empty,
// since the checks in parse_shop_config read empty as not set.
std::string under(const std::string& base, const std::string& file) {
    if (file.empty() || file[0] == '/' || base.empty()) return file;
    return base + "/" + file;
}

bool split_host_port(const std::string& where, std::string* host, int* port) {
    // The last colon splits, so "[::1]:8443" gives host "::1", its brackets taken off, and port
    // 8443.
    size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = where.substr(0, colon);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    const std::string digits = where.substr(colon + 1);
    // Digits only, so signs, blanks and trailing text are refused; at most five of them keep
    // strtol from overflowing.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    long p = std::strtol(digits.c_str(), nullptr, 10);
    if (p < 1 || p > 65535) return false;
    *host = h;
    *port = int(p);
    return true;
}

}  // namespace

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.x.y.z written out in full: a name that merely starts so is not one.
    int parts = 0;
    size_t i = 0;
    std::string first;
    // <= lets a dot at the end yield one more, empty part, which is refused; an empty host fails
    // the same way.
    while (i <= host.size()) {
        size_t dot = host.find('.', i);
        std::string part = host.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::atoi(part.c_str()) > 255) return false;
        if (parts == 0) first = part;
        ++parts;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    return parts == 4 && first == "127";
}

bool parse_shop_config(const std::string& text, const std::string& base_dir, ShopConfig* out, std::string* why) {
    ShopConfig c;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        size_t hash = line.find('#');
        // A '#' anywhere ends the line, so no value can contain one.
        if (hash != std::string::npos) line.resize(hash);
        size_t p = 0;
        // The key is the run of letters and digits at the very start, in capitals: "listen = x"
        // gives LISTEN. A line that starts with another character has an empty key and is skipped.
        std::string key;
        while (p < line.size() && std::isalnum(static_cast<unsigned char>(line[p])))
            key += char(std::toupper(static_cast<unsigned char>(line[p++])));
        while (p < line.size() && (line[p] == ' ' || line[p] == '=' || line[p] == '\t')) ++p;
        std::string value = trimmed(line.substr(p));
        if (key.empty()) continue;
        // A key given twice keeps its last value.
        if (key == "MQTT") c.mqtt = value;
        else if (key == "MQTTLOGIN") c.mqttlogin = under(base_dir, value);
        else if (key == "MQTTCAFILE") c.mqttcafile = under(base_dir, value);
        else if (key == "MQTTVERSION") c.mqttversion = std::atoi(value.c_str()) == 5 ? 5 : 311;
        else if (key == "VAULTREMOTE") c.vaultremote = value;
        else if (key == "VAULT") c.vault = under(base_dir, value);
        else if (key == "VAULTFETCH") c.vaultfetch = std::atoi(value.c_str());
        else if (key == "LISTEN") c.listen = value;
        else if (key == "CERT") c.cert = under(base_dir, value);
        else if (key == "KEY") c.key = under(base_dir, value);
        else if (key == "USERS") c.users = under(base_dir, value);
        // As a station does: warned about and otherwise ignored.
        else c.warnings.push_back("unknown key " + key + " on line " + std::to_string(number) + ", ignored");
    }
    // atoi gives 0 for text that is no number, so that, zero and negative values all fall back to
    // 60 seconds.
    if (c.vaultfetch < 1) c.vaultfetch = 60;
    if (!split_host_port(c.listen, &c.host, &c.port)) {
        *why = "LISTEN is not address:port: " + c.listen;
        return false;
    }
    if (c.users.empty()) {
        *why = "USERS names no users file: every page needs a login";
        return false;
    }
    // Unequal when exactly one of the two is set; both empty means plain HTTP, which the next
    // check confines to loopback.
    if (c.cert.empty() != c.key.empty()) {
        *why = "CERT and KEY go together";
        return false;
    }
    if (c.cert.empty() && !loopback_host(c.host)) {
        *why = "CERT is empty and LISTEN is not loopback: plain HTTP only on 127.0.0.1 or ::1";
        return false;
    }
    if (c.vault.empty()) {
        *why = "VAULT names no folder for the service's clone";
        return false;
    }
    if (c.vaultremote.empty()) {
        *why = "VAULTREMOTE names no central repository";
        return false;
    }
    *out = c;
    return true;
}

bool load_shop_config(const std::string& path, ShopConfig* out, std::string* why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *why = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << f.rdbuf();
    size_t slash = path.rfind('/');
    // "conf/shop.ini" gives base "conf", a bare "shop.ini" gives ".".
    std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    return parse_shop_config(text.str(), base, out, why);
}
