// The Settings record and the NcTable, filled from veldar.ini by load_settings.
#pragma once

#include <cstdint>

struct NcRecord {
    char name[30];  // up to 29 characters
    int16_t comm;
    int16_t baud;
    int16_t data;
    int16_t stop;
    int16_t parity;
    int16_t transfermode;
    int16_t delay;
    int16_t enable;
    // Keys beyond the first 52; each default keeps the bytes the NC got before.
    int16_t handshake;  // 0 XON/XOFF, 1 RTS/CTS, 2 DTR/DSR, 3 XON/XOFF and RTS/CTS
    int16_t waitxon;    // seconds to wait for the NC's first XON; 0 none
    int16_t leader;     // NULs before the program and after its closing '%'
    int16_t lineend;    // 0 as TERM says, 1 LF, 2 LF CR, 3 CR LF, 4 LF CR CR
    int16_t xon;        // the characters of the NC's flow control
    int16_t xoff;
    int16_t check;      // rule bits of the check before sending; 0 none
    int16_t decimals;   // most decimal places a number may have (check rule 8)
    int16_t receive;  // not 0: the station listens on the NC's line for programs it punches
    int16_t background;   // not 0: a chosen part goes out in the background, the menu back at once
    int16_t holdtimeout;  // seconds a background transfer waits in XOFF before it ends; 0 for ever
    int16_t request;      // not 0: a program numbered REQUESTNUMBER from the NC asks for a part or a listing
};

struct Settings {
    int16_t foreground;
    int16_t background;
    int16_t lines;
    int16_t interdelay;
    int16_t rebuild;
    int16_t term;
    int16_t restartdelay;
    int16_t keytimeout;
    int16_t transfertimeout;
    int16_t selecttimeout;
    char editor[256];  // up to 255 characters
    int16_t editenable;
    int16_t firstlast;
    int16_t scanallfs;  // not 0: the path scan walks into folders of other file systems
    int16_t keydelay;
    int16_t idlerest;  // not 0: the menus rest between events instead of passing every KEYDELAY ms
    int16_t lineretrymax;  // longest pause (s) between tries of a line that is down
    int16_t sound;
    int16_t errlevel;
    int16_t audit;    // not 0: a record of every transfer in audit.txt
    int16_t showsum;  // not 0: the finish line shows the program's checksum
    int16_t receiveidle;   // seconds of silence that end a reception
    char receivedir[64];   // up to 63 characters
    int16_t receivelimit;  // kilobytes after which a reception is cut
    // Requests from the NCs (NCnREQUEST).
    int16_t requestnumber;  // O number of a request program
    int16_t requestdelay;   // seconds from a request's end to its answer
    int16_t requestwidth;   // characters of an answer's comment line, parentheses included
    int16_t requestlines;   // part names in a listing at most
    int16_t requestwait;    // seconds a request waits for the operator before LINE BUSY; 0 for ever
    // Status for the shop's MQTT broker; MQTT empty publishes nothing.
    char mqtt[64];        // host:port of the broker
    char station[32];     // topic level under veldar/; empty: the host name
    char mqttlogin[64];   // file holding the user name and the password
    char mqttcafile[64];  // CA certificate file: TLS to the broker
    int16_t mqttversion;  // 5 for MQTT 5, anything else 3.1.1
    int16_t linetest;     // not 0: Ctrl+E F7 opens the line test
    // The shop's vault; VAULT empty leaves the programs as they are.
    char vault[128];        // folder of the station's clone
    char vaultremote[256];  // URL of the central repository
    char vaultbranch[64];   // branch of released programs served
    int16_t vaultsync;      // seconds between looks at the remote
    // The first day's keys: lines set in the file, a stop key, names for programs without one.
    char comline[4][64];  // host line of COM1 .. COM4 when VELDAR_COMn is not set; empty, /dev/ttyS<n-1>
    int16_t transferesc;  // not 0: Esc during a foreground transfer asks whether to stop it
    int16_t partname;     // a program whose O line names no part: 1 its file name, 2 its first comment
};

extern NcRecord nc_table[4];
extern Settings settings;

int16_t load_settings();
// Tells the log its ERRLEVEL and the cues their SOUND as the settings stand.
// load_settings does it as it reads each line, so a key obeys the keys above
// it; code that changes the settings by hand calls it after.
void hand_over_settings();

// The key table, for documentation generated from the code itself.
// The parser reads the same table, so the reference cannot drift from it.
struct SettingKeyInfo {
    const char* key;          // in capitals, e.g. "NC1COMM", "SELECTTIMEOUT"
    bool is_text;
    const char* default_text; // the default as written in veldar.ini
    const char* meaning;
    int16_t* number;          // where a number key stores (null for a text key)
    char* text;               // where a text key stores (null for a number key)
    int16_t text_size;        // size of that text field, terminating zero included
    bool restored;            // back to its default at every load (all but EDITOR)
};
extern const SettingKeyInfo setting_keys[];
extern const int setting_key_count;  // the 52 of the first design, then the later ones

// A value text as a number: blanks skipped, an optional sign, the digits up to
// the first other character (none gives 0), reduced modulo 65536 to 16 bits.
int16_t setting_number(const char* text);
