// The configuration: the Settings record and the NcTable, filled from
// veldar.ini by load_settings. One table of the keys says what each key
// is called, what kind of value it takes, where it is stored and what its
// default is; the loader and the configuration reference both read it.
#include "config/settings.h"

#include <cstring>

#include "config/line_readers.h"
#include "config/setting_checks.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/line_choice.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "serial/uart_driver.h"
#include "station/station.h"

// Fills the global nc_table and settings from veldar.ini. load_settings writes the defaults first,
// then gives each content line to apply_line, which looks the key up in setting_keys and stores
// the value through the pointer in that entry, so a later line for the same key replaces an
// earlier one. Log level and sound are passed on after each line and so act while the file is
// still being read. What depends on several keys or on final values (the cross checks, the choice
// of COM lines, the rate warnings) waits until the whole file is read.
NcRecord nc_table[4];
Settings settings;

namespace {

constexpr const char* CONFIG_FILE = "veldar.ini";

}  // namespace

// n must be a literal digit, since it is pasted into the key text and also gives the index:
// NC_NUMBER(2, "BAUD", baud, ...) makes the key NC2BAUD, stored in nc_table[1].baud.
#define NC_NUMBER(n, KEY, field, def, meaning) \
    {"NC" #n KEY, false, def, meaning, &nc_table[n - 1].field, nullptr, 0, true}
// One row in the table becomes four entries, NC1 to NC4, all with the same default and meaning.
#define NC_NUMBERS(KEY, field, def, meaning)                                              \
    NC_NUMBER(1, KEY, field, def, meaning), NC_NUMBER(2, KEY, field, def, meaning),      \
        NC_NUMBER(3, KEY, field, def, meaning), NC_NUMBER(4, KEY, field, def, meaning)
// The defaults NC1 to NC4 differ from each other, so a load that sets no names has no clash. The
// address of the name field kept here is also what nc_of_name_field recognises a name key by.
#define NC_NAME(n) \
    {"NC" #n "NAME", true, "NC" #n, "name of NC" #n " in the menu, the transfer texts and the log (up to 29 characters, all four different)", nullptr, nc_table[n - 1].name, int16_t(sizeof nc_table[0].name), true}
// A number entry carries no text field and a text entry no number; is_text decides which of the
// two pointers is followed, so the flag and the pointer must agree.
#define NUMBER(KEY, field, def, meaning) {KEY, false, def, meaning, &settings.field, nullptr, 0, true}
// The size comes from the field itself, so a longer array in Settings raises the limit here
// without a second change. This holds only while the field is an array and not a pointer.
#define TEXT(KEY, field, def, meaning) \
    {KEY, true, def, meaning, nullptr, settings.field, int16_t(sizeof settings.field), true}

// Keys must be written in capitals and digits alone: apply_line turns the file's letters into
// capitals and ends the key at the first other character, so a key with an underscore would never
// be found. A key entered twice would load into its first entry only.
const SettingKeyInfo setting_keys[] = {
    NC_NUMBERS("COMM", comm, "2", "COM port 1 to 4 the NC is attached to"),
    NC_NUMBERS("BAUD", baud, "9600", "line speed in bits per second"),
    NC_NUMBERS("DATA", data, "7", "data bits per character"),
    NC_NUMBERS("STOP", stop, "1", "stop bits"),
    NC_NUMBERS("PARITY", parity, "2", "parity: 0 none, 1 odd, 2 even"),
    NC_NUMBERS("TRANSFERMODE", transfermode, "0",
               "several programs in one file: 1 a key before each further one, 2 a pause of INTERDELAY ms, otherwise one after the other"),
    NC_NAME(1), NC_NAME(2), NC_NAME(3), NC_NAME(4),
    NC_NUMBERS("ENABLE", enable, "1", "0 leaves the NC out of the NC menu"),
    NC_NUMBERS("DELAY", delay, "0", "milliseconds of pause after each character sent; 0 or less, none"),
    NUMBER("INTERDELAY", interdelay, "0", "milliseconds between programs in transfer mode 2; 0 or less, none"),
    NUMBER("RESTARTDELAY", restartdelay, "30", "seconds between looks for the restart trigger file restart.tmp"),
    NUMBER("KEYTIMEOUT", keytimeout, "60", "seconds a transfer waits for a key"),
    NUMBER("KEYDELAY", keydelay, "4", "milliseconds the menus pause in each pass of their idle loop"),
    NUMBER("SELECTTIMEOUT", selecttimeout, "120", "seconds without a key before the part screen falls back to the NC menu"),
    NUMBER("TRANSFERTIMEOUT", transfertimeout, "10", "seconds a transfer waits for XON after an XOFF"),
    NUMBER("FOREGROUND", foreground, "7", "text colour 0 to 15 of the frame and the screens"),
    NUMBER("BACKGROUND", background, "1", "background colour 0 to 7"),
    NUMBER("LINES", lines, "25", "screen rows: 50 for the 50-row mode, anything else 25 rows"),
    NUMBER("TERM", term, "0", "not 0: a carriage return follows every line feed sent to the NC"),
    NUMBER("ERRLEVEL", errlevel, "1",
           "lowest level written to log.txt (0 DEBUG4 to 6 FATAL); not 0 also skips the key wait after a transfer"),
    NUMBER("REBUILD", rebuild, "1", "not 0: a missing parts.ini is rebuilt from paths.ini, and Ctrl+E F2 is available"),
    NUMBER("SOUND", sound, "1", "0 silences every tone"),
    NUMBER("EDITENABLE", editenable, "1", "not 0: Ctrl+E F3 edits the highlighted part's program"),
    NUMBER("FIRSTLAST", firstlast, "0", "not 0: of a file holding several programs, the first is sent last"),
    {"EDITOR", true, "", "command line of the text editor, the file to edit given as its argument (up to 255 characters); kept through a reload without an EDITOR line",
     nullptr, settings.editor, int16_t(sizeof settings.editor), false},
    NC_NUMBERS("HANDSHAKE", handshake, "0",
               "flow control of the NC's line: 0 XON/XOFF, 1 RTS/CTS, 2 DTR/DSR, 3 XON/XOFF and RTS/CTS; under 1 to 3 the station raises DTR and RTS and sends only while CTS (DSR under 2) is on"),
    NC_NUMBERS("WAITXON", waitxon, "0",
               "seconds a transfer waits, before its first byte, for the NC's first XON (CTS under HANDSHAKE 1, DSR under 2), for NCs that start reading at cycle start; Esc stops; 0 or less, no wait"),
    NC_NUMBERS("LEADER", leader, "0", "NUL characters sent before the program and after its closing '%' (tape leader and trailer); 0 or less, none"),
    NC_NUMBERS("LINEEND", lineend, "0",
               "line end sent to the NC: 0 as TERM says, 1 LF, 2 LF CR, 3 CR LF, 4 LF CR CR; a transfer that ends its lines with a CR also begins with a line end"),
    NC_NUMBERS("XON", xon, "17", "character (1 to 255) with which the NC lets the sending go on; any other value, DC1 (17)"),
    NC_NUMBERS("XOFF", xoff, "19", "character (1 to 255) with which the NC holds the sending; any other value, DC3 (19)"),
    NC_NUMBERS("CHECK", check, "0",
               "rules the program must pass before it is sent, a sum of: 1 characters outside ISO 840, 2 the TV check (a block of odd length), "
               "4 the program frame (% first, an O number, an end: M30, M02, M99, RTS, RET or END PGM), 8 more decimal places than "
               "NCnDECIMALS, 16 bytes the line's data bits cannot carry; -1 all, 0 none"),
    NC_NUMBERS("DECIMALS", decimals, "4", "most decimal places a number may have under check rule 8"),
    NUMBER("AUDIT", audit, "0", "not 0: one record of every transfer and reception is appended to audit.txt"),
    NUMBER("SHOWSUM", showsum, "0", "not 0: the finish line shows the first 8 hex digits of the program file's SHA-256"),
    NC_NUMBERS("RECEIVE", receive, "0",
               "not 0: the station listens on the NC's line at its framing and stores every program the NC punches under RECEIVEDIR"),
    NC_NUMBERS("BACKGROUND", background, "0",
               "not 0: a part chosen for the NC is sent in the background under the line's interrupt, and the station is back at its NC menu at once"),
    NC_NUMBERS("HOLDTIMEOUT", holdtimeout, "0",
               "seconds a background transfer waits for XON after an XOFF (a feed hold, a long dwell) before it ends as timed out; 0 or less, for ever"),
    NUMBER("RECEIVEIDLE", receiveidle, "5", "seconds of silence on the line that end a reception without an end marker"),
    {"RECEIVEDIR", true, "received", "folder for received programs, one sub-folder per NC (nc1 to nc4); up to 63 characters",
     nullptr, settings.receivedir, int16_t(sizeof settings.receivedir), true},
    NUMBER("RECEIVELIMIT", receivelimit, "16384", "kilobytes after which a reception that never ends is cut and kept apart"),
    NC_NUMBERS("REQUEST", request, "0",
               "not 0: the station listens on the NC's line, and a program numbered REQUESTNUMBER holding (PRG=NAME), (SEND NAME), "
               "(PRG=DIRLIST) or (DIR) is answered on that line with the part or a listing instead of being stored"),
    NUMBER("REQUESTNUMBER", requestnumber, "9999", "O number of a request program (NCnREQUEST), and of the listings and answers the station sends back"),
    NUMBER("REQUESTDELAY", requestdelay, "5", "seconds from the end of a request to its answer: the time to switch the control to input"),
    NUMBER("REQUESTWIDTH", requestwidth, "32", "most characters of a comment line in an answer, its parentheses included (10 to 127)"),
    NUMBER("REQUESTLINES", requestlines, "100", "most part names in a listing; the rest are counted on its last line"),
    NUMBER("REQUESTWAIT", requestwait, "0",
           "seconds a request waits while the operator chooses a part for the same NC before it is answered LINE BUSY; 0 or less, until the choice ends"),
    TEXT("MQTT", mqtt, "", "host:port of an MQTT broker to publish the station's status to (up to 63 characters); empty, nothing is published or opened"),
    TEXT("STATION", station, "",
         "name of the station in the MQTT topics veldar/STATION/... (up to 31 characters, no / + or #); empty, the host name"),
    TEXT("MQTTLOGIN", mqttlogin, "",
         "file whose first line is the broker user name and second line the password (up to 63 characters); empty, no login"),
    TEXT("MQTTCAFILE", mqttcafile, "",
         "CA certificate file (PEM) of the broker: the connection uses TLS and checks the broker's certificate (up to 63 characters); empty, plain TCP"),
    NUMBER("MQTTVERSION", mqttversion, "311", "MQTT protocol: 5 for MQTT 5, anything else 3.1.1"),
    NUMBER("LINETEST", linetest, "0",
           "not 0: Ctrl+E then F7 opens the line test of the NC highlighted in the NC menu (on the part screen, of the current NC)"),
    NUMBER("SCANALLFS", scanallfs, "0",
           "not 0: the path scan also walks into folders of another file system (mount points) below a paths.ini folder"),
    NUMBER("IDLEREST", idlerest, "1",
           "not 0: with nothing to do, the menus' idle loop waits for a key, line data or the clock's next second instead of passing again after KEYDELAY ms; 0, a pass every KEYDELAY ms"),
    TEXT("VAULT", vault, "",
         "folder of the station's clone of the shop's vault (Git), checked out at VAULTBRANCH; paths.ini lines point into it (up to 127 characters); empty, no vault"),
    TEXT("VAULTREMOTE", vaultremote, "",
         "URL of the shop's central vault repository, any Git takes (ssh://, git://, file://; up to 255 characters); empty, the clone alone"),
    TEXT("VAULTBRANCH", vaultbranch, "release", "branch of released programs the station serves (up to 63 characters)"),
    NUMBER("VAULTSYNC", vaultsync, "60", "seconds between looks at VAULTREMOTE for a new release and to push receptions"),
    NUMBER("LINERETRYMAX", lineretrymax, "60",
           "longest pause in seconds between tries of a listening line that is down: 5 s after the first try ended, then twice as long each time up to this; 5 or less, a try every 5 s"),
#define COM_LINE(n)                                                                                                  \
    TEXT("COM" #n "LINE", comline[n - 1], "",                                                                        \
         "host line of COMn: a device path (/dev/serial/by-id/...), tcp:HOST:PORT, rfc2217:HOST:PORT or none (up to 63 " \
         "characters); VELDAR_COMn, where set, wins; neither set, /dev/ttyS<n-1>")
    COM_LINE(1), COM_LINE(2), COM_LINE(3), COM_LINE(4),
#undef COM_LINE
    NUMBER("TRANSFERESC", transferesc, "0",
           "not 0: Esc during a foreground transfer asks whether to stop sending to that NC (Enter stops, with no closing '%'; any other key goes on)"),
    NUMBER("PARTNAME", partname, "0",
           "a program whose O line gives no name in parentheses: 0 is listed with an empty name, 1 under its file name "
           "(capitals, no extension), 2 under the text of its first comment, else its file name"),
};
const int setting_key_count = int(sizeof setting_keys / sizeof setting_keys[0]);

#undef NC_NUMBER
#undef NC_NUMBERS
#undef NC_NAME
#undef NUMBER
#undef TEXT

// Reads blanks, one optional sign and digits, and stops at the first other character: "12abc"
// gives 12, while an empty text or one without digits gives 0. It reports no error itself;
// check_setting_line looks at the same text again to warn.
int16_t setting_number(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    // The pointer moves past either sign, but only '-' sets the flag.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Kept modulo 65536 while reading, so no run of digits can overflow.
    uint32_t value = 0;
    // Reducing at each step gives the same result as reducing the full number at the end, and the
    // value before the mask stays at 655359 or less. For 115200 the last step makes 11520 * 10 + 0
    // = 115200, which the mask turns into 49664.
    for (; *p >= '0' && *p <= '9'; ++p) value = (value * 10 + uint32_t(*p - '0')) & 0xFFFF;
    // The negative number is formed modulo 65536 as well: 1 becomes 65535, which is read as -1
    // below. For "-0" the mask brings 65536 back to 0.
    if (negative) value = (0x10000 - value) & 0xFFFF;
    // From 32768 up the result is negative: 49664 comes out as -15872, the form in which a rate of
    // 115200 is stored.
    return int16_t(uint16_t(value));
}

namespace {

// size is the whole field including its closing zero and must be at least 1.
void copy_text(char* field, int16_t size, const char* value) {
    // A value longer than the field is shortened to fit.
    std::strncpy(field, value, size_t(size - 1));
    // strncpy writes no closing zero when the value fills all size - 1 places, so it is set here
    // in every case.
    field[size - 1] = 0;
}

// Defaults pass through the same conversion and copying as values from the file. Since this runs
// at the start of every load, a key deleted from veldar.ini returns to its default at the next
// reload instead of keeping its old value.
void restore_defaults() {
    for (int i = 0; i < setting_key_count; ++i) {
        const SettingKeyInfo& k = setting_keys[i];
        // The EDITOR entry is the one marked as not restored, so its field keeps what an earlier
        // load put there.
        if (!k.restored) continue;
        if (k.is_text) copy_text(k.text, k.text_size, k.default_text);
        else *k.number = setting_number(k.default_text);
    }
}

// An exact comparison, so the caller must pass the key in capitals. An empty key matches no entry
// and gives null, just as an unknown one does.
const SettingKeyInfo* find_key(const char* key) {
    for (int i = 0; i < setting_key_count; ++i)
        if (std::strcmp(setting_keys[i].key, key) == 0) return &setting_keys[i];
    return nullptr;
}

// The name of NC index nc against the other three as they stand now.
const char* name_clash(int nc) {
    // Names whose lines have not been read yet still hold their defaults. NC1NAME=NC2 therefore
    // clashes at once, even if a later NC2NAME line would have given NC2 another name. The names
    // are compared as stored, so two long ones that differ only beyond the field's end clash too.
    for (int other = 0; other < 4; ++other)
        if (other != nc && std::strcmp(nc_table[nc].name, nc_table[other].name) == 0)
            return nc_table[nc].name;
    return nullptr;
}

// Compares addresses, not texts: the entry for NCnNAME points at the very array in nc_table. Any
// other text field gives -1.
int nc_of_name_field(const char* field) {
    for (int n = 0; n < 4; ++n)
        if (field == nc_table[n].name) return n;
    return -1;
}

// Splits one line into key and value and stores the value. "nc1baud = 4800" becomes the key
// NC1BAUD and the value "4800". The file is passed in only so that it can be closed when a name
// clash ends the process.
void apply_line(char* line, PcFile* file) {
    // As large as the line buffer, so a line that is all letters still fits with its closing zero.
    char key[LINE_BUFFER_SIZE];
    int n = 0;
    const char* p = line;
    for (; (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'); ++p)
        key[n++] = *p >= 'a' && *p <= 'z' ? char(*p - 'a' + 'A') : *p;
    // The key is empty when the line starts with some other character, such as '=';
    // check_setting_line then reports the line as not understood.
    key[n] = 0;
    while (*p == ' ' || *p == '=' || *p == '\t') ++p;
    // Points into the line, so it is valid only during this call; text values are copied out
    // below. Blanks at the end of the line remain part of the value.
    const char* value = p;

    const SettingKeyInfo* k = find_key(key);
    // Covers both an unknown key and a missing one. The call only warns, and its result is dropped
    // because there is no field to store it in.
    if (!k) {
        check_setting_line(line, key, nullptr, value, 0);
        return;
    }
    // What is stored is the result of the check, which can differ from the number read:
    // NC1HANDSHAKE=7 is logged as 7 but stored as 0, because 7 lies outside 0 to 3 and that key
    // has a replacement.
    if (!k->is_text) {
        int16_t number = setting_number(value);
        // Logged before it is stored: an ERRLEVEL line obeys the level before it.
        log_event(DEBUG4, "Got %s=%d", k->key, number);
        *k->number = check_setting_line(line, key, k, value, number);
        return;
    }
    log_event(DEBUG4, "Got %s=%s", k->key, value);
    // Stored before the name test, because name_clash compares the fields in nc_table and not the
    // text of the line.
    copy_text(k->text, k->text_size, value);
    int nc = nc_of_name_field(k->text);
    if (nc < 0) return;
    // Two NCs with one name end the process instead of giving a warning, so the file is closed
    // here first.
    if (const char* clash = name_clash(nc)) {
        log_event(FATAL, "NC name identical: %s", clash);
        play_cue(CUE_FATAL);
        pc_fclose(file);
        end_process(1);
    }
}

// Each COM port's line as COMnLINE says, unless the environment names one;
// where COMnLINE is set, the log says which of the two the port uses.
void choose_lines() {
    // COM ports count from 1 and comline from 0. pc_choose_line is called for each port, even
    // where COMnLINE is empty, because the environment may still name a line; only the log message
    // depends on COMnLINE being set.
    for (int com = 1; com <= 4; ++com) {
        const char* configured = settings.comline[com - 1];
        int source = pc_choose_line(com, configured);
        if (!configured[0] || source == LINE_NOT_CHOSEN) continue;
        if (source == LINE_FROM_ENVIRONMENT)
            log_event(DEBUG2, "COM%d uses VELDAR_COM%d=%s, not COM%dLINE=%s", com, com,
                      uart_line_device(com)[0] ? uart_line_device(com) : "none", com, configured);
        else log_event(DEBUG2, "COM%d uses COM%dLINE=%s", com, com, configured);
    }
}

}  // namespace

// Called after the defaults and again after each line, so an ERRLEVEL line already governs the
// messages about the line that follows it. Code that changes errlevel or sound in settings needs
// this call to pass the change on.
void hand_over_settings() {
    set_log_threshold(settings.errlevel);
    set_cue_sound(settings.sound);
}

int16_t load_settings() {
    // Defaults come first so that the file needs to name only the keys that differ from them.
    restore_defaults();
    // Handed over before the file is opened, so the warning about a missing file follows the
    // default level and sound and not those of an earlier load.
    hand_over_settings();
    PcFile* file = pc_fopen(CONFIG_FILE, "r");
    // A missing file is no failure: the defaults stand, the result is still 1, and the lines are
    // chosen all the same, since the environment can name them without any file.
    if (!file) {
        log_event(WARNING, "Couldn't open config file, using defaults (%s)", CONFIG_FILE);
        play_cue(CUE_WARNING);
        choose_lines();
        return 1;
    }
    char line[LINE_BUFFER_SIZE];
    // Must come before the first line. Otherwise the warnings of an earlier load would use up the
    // 20 that are logged in full, and its cue would sound again.
    begin_setting_checks();
    while (read_content_line(line, file)) {
        apply_line(line, file);
        hand_over_settings();
    }
    // Read as the readers read it all the same; whoever set it up learns why
    // the keys after the first line did nothing.
    if (has_lone_cr(file)) {
        log_event(WARNING, "CR-only line ends in %s: read as one line", CONFIG_FILE);
        play_cue(CUE_WARNING);
    }
    // Closed only now because has_lone_cr reads the stream once more from its start.
    pc_fclose(file);
    // Waits for the last line because the keys may come in any order: with NC1XON=19 alone the
    // pair is 19 and 19, but an NC1XOFF line further down can still make them differ.
    check_loaded_settings();
    // Asked after check_loaded_settings, which can warn too, so one cue covers the warnings from
    // the lines and from the cross checks together.
    if (setting_checks_warned()) play_cue(CUE_WARNING);
    // Needs the final COMnLINE values, as a later line may have replaced an earlier one.
    choose_lines();
    // The line would run at 9600 anyway; the one who set it up should know.
    for (int n = 0; n < 4; ++n) {
        // Tests the 16-bit value as stored, so 115200 arrives as -15872. NCs switched off with
        // ENABLE are tested as well.
        if (baud_rate_supported(nc_table[n].baud)) continue;
        log_event(WARNING, "Unsupported rate NC%dBAUD=%d: \"%s\" runs at 9600", n + 1, nc_table[n].baud,
                  nc_table[n].name);
        // Sounds once for each NC with an unsupported rate, apart from the single cue for the
        // other checks.
        play_cue(CUE_WARNING);
    }
    return 1;
}
