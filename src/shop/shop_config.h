// The shop page's settings: shop.ini, in the station's own format (one
// KEY=value per line, '#' starting a comment, keys in any case). What the
// keys mean is checked here, once, before anything listens.
#pragma once

#include <string>
#include <vector>

struct ShopConfig {
    // The broker, as a station's keys give it.
    std::string mqtt;        // host:port
    std::string mqttlogin;   // file: user name, then password
    std::string mqttcafile;  // CA file: TLS to the broker
    int mqttversion = 311;
    // The vault: the central repository and the service's own clone of it.
    std::string vaultremote;
    std::string vault;
    int vaultfetch = 60;  // seconds between fetches when no push event comes
    // The page.
    std::string listen = "127.0.0.1:8443";
    std::string cert;
    std::string key;
    std::string users;
    // Split from listen.
    std::string host;
    int port = 0;
    std::vector<std::string> warnings;  // keys the service does not know
    bool plain_http() const { return cert.empty(); }
};

// Reads and checks the file; false with a reason that names the key.
bool load_shop_config(const std::string& path, ShopConfig* out, std::string* why);
// The same from the file's text; relative files are taken from base_dir.
bool parse_shop_config(const std::string& text, const std::string& base_dir, ShopConfig* out, std::string* why);

// Whether a listening address is loopback only (127.0.0.0/8, ::1, localhost).
bool loopback_host(const std::string& host);
