// Prints the configuration reference (docs/configuration.md) from the
// station's own key table, so the document cannot drift from the code.
// Keys that come once per NC (NC1BAUD .. NC4BAUD) or per COM port are
// listed once, as NCnBAUD and COMnLINE.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings.h"

namespace {

// "NC" or "COM" when the key is one of four numbered 1 to 4 after that
// prefix, with *digit at the number.
const char* family(const char* key, size_t* digit) {
    // key[n] is read only after the prefix has matched, so at worst it is the key's terminating
    // NUL. NC1BAUD matches NC with n = 2 and key[2] = '1'; what follows the digit is not looked
    // at.
    for (const char* prefix : {"NC", "COM"}) {
        size_t n = std::strlen(prefix);
        if (std::strncmp(key, prefix, n) == 0 && key[n] >= '1' && key[n] <= '4') {
            *digit = n;
            return prefix;
        }
    }
    // *digit stays untouched here, so a caller may use it only after a non-null result.
    return nullptr;
}

// The text with each "NC<d>" (or "COM<d>") of this key's number written as the family's n.
std::string generic(const char* text, const char* prefix, char d) {
    // For prefix NC and d = '1', "NC1" becomes "NCn"; a mention of NC2 in the same text stays as
    // it is.
    std::string s = text, from = std::string(prefix) + d, to = std::string(prefix) + "n";
    // The search resumes behind each replacement until none is left.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// Matches the whole key, case included. The result points into the table, so there is nothing to
// free; null tells print_key that a family has a gap.
const SettingKeyInfo* find(const std::string& key) {
    for (int i = 0; i < setting_key_count; ++i)
        if (key == setting_keys[i].key) return &setting_keys[i];
    return nullptr;
}

std::string shown_default(const char* text) { return *text ? "`" + std::string(text) + "`" : "(empty)"; }

// A family prints when its number 1 comes up in the table: one joint row if the four agree, else a
// row for each that exists. Any other key prints a single row.
void print_key(const SettingKeyInfo& k) {
    size_t d = 0;
    const char* prefix = family(k.key, &d);
    // Numbers 2 to 4 print nothing by themselves, so a family appears only if the table holds its
    // number 1. d means something only when prefix is set, hence the order of the test.
    if (prefix && k.key[d] != '1') return;  // listed with its first
    if (prefix) {
        // All four alike but for their number: one row.
        std::string name = generic(k.key, prefix, '1'), meaning = generic(k.meaning, prefix, '1');
        // Slot n - '1' belongs to number n, so NC3BAUD's default goes to defaults[2]. All four are
        // filled if same is still true after the loop.
        std::string defaults[4];
        bool same = true;
        for (char n = '1'; n <= '4'; ++n) {
            std::string key = k.key;
            key[d] = n;
            const SettingKeyInfo* other = find(key);
            // Each meaning is compared with its own number written as n: "speed of NC3" and "speed
            // of NC1" both become "speed of NCn" and agree. One missing member or one different
            // wording rules out the joint row.
            if (!other || generic(other->meaning, prefix, n) != meaning) same = false;
            else defaults[n - '1'] = other->default_text;
        }
        if (same) {
            std::string def = shown_default(defaults[0].c_str());
            // Differing defaults do not split the row; it then names only the first and the last,
            // so A, B, C and D read as A to D.
            if (defaults[1] != defaults[0] || defaults[2] != defaults[0] || defaults[3] != defaults[0])
                def = shown_default(defaults[0].c_str()) + " to " + shown_default(defaults[3].c_str());
            std::printf("| %s | %s | %s |\n", name.c_str(), def.c_str(), meaning.c_str());
            return;
        }
        // Separate rows keep the real numbers in key and meaning, and a number absent from the
        // table is passed over.
        for (char n = '1'; n <= '4'; ++n) {
            std::string key = k.key;
            key[d] = n;
            if (const SettingKeyInfo* other = find(key))
                std::printf("| %s | %s | %s |\n", other->key, shown_default(other->default_text).c_str(), other->meaning);
        }
        return;
    }
    std::printf("| %s | %s | %s |\n", k.key, shown_default(k.default_text).c_str(), k.meaning);
}

}  // namespace

// Writes the page to standard output from top to bottom. Only the key rows come from setting_keys;
// the prose around them is fixed text, to be edited by hand when the behaviour it describes
// changes.
int main() {
    std::printf("# Configuration reference\n\n");
    std::printf("This page is generated from the station's key table by `veldar_configref`;\n"
                "`make docs` writes it again and a test checks that it is current.\n\n");
    // The link targets are the headings below in lower case, dots dropped and blanks turned into
    // hyphens, so renaming a heading means changing its link too.
    std::printf("Contents: [veldar.ini](#veldarini) · [paths.ini](#pathsini) · [parts.ini](#partsini) ·\n"
                "[Maintenance keys](#maintenance-keys) · [Restart trigger](#restart-trigger)\n\n");
    std::printf("## veldar.ini\n\n"
                "One setting per line: a key, separators (any mix of blanks, `=` and tabs) and a\n"
                "value. Keys ignore case. `#` starts a comment; blank lines are skipped. Numbers are\n"
                "decimal and read up to the first non-digit (`3x` is 3, `x3` is 0), reduced into\n"
                "the 16-bit range (40000 is read as -25536). Texts are taken whole, trailing blanks\n"
                "included. A key may appear several times: the last line wins. Every load starts\n"
                "from the defaults below, except EDITOR, which keeps its value until a line sets\n"
                "it. Two NCs with the same name end the start with exit code 1.\n\n"
                "Each load logs a WARNING for every line it does not understand, and otherwise\n"
                "goes on: a key it does not know (ignored, with the nearest known key when one is\n"
                "close: `Unknown key NC1BUAD in veldar.ini, ignored (the nearest known key is\n"
                "NC1BAUD)`), a value that is not a number where one is wanted (`3x`, `E`, `all`:\n"
                "read by the rule above), a number beyond 16 bits, and a number outside what its\n"
                "key takes, naming what is used instead (`NC4STOP=3 in veldar.ini is outside 1 to\n"
                "2: 1 stop bit is used`). Three settings that cannot work are replaced: an\n"
                "NCnHANDSHAKE outside 0 to 3 runs as 0, NCnXON equal to NCnXOFF as DC1 and DC3, and\n"
                "a STATION that is not UTF-8 as the host name. A correct file logs none of these.\n\n"
                "Keys marked NCn come once for each NC, NC1 to NC4 (`NC3BAUD=4800`); COMn once for\n"
                "each COM port, COM1 to COM4.\n\n");
    // These three columns must match the rows of print_key in number and order.
    std::printf("| key | default | meaning |\n|---|---|---|\n");
    for (int i = 0; i < setting_key_count; ++i) print_key(setting_keys[i]);
    // The leading newline closes the Markdown table before the heading. In the example, mask 3 is
    // 1 + 2 for NC1 and NC2, and C is 12 = 4 + 8 for NC3 and NC4.
    std::printf("\n## paths.ini\n\n"
                "Which program folders feed which NCs. One line per folder and file pattern:\n\n"
                "```\n:3:programs/lathe/*.nc     # NC1 and NC2\n:C:programs/mill/*.NC      # NC3 and NC4\n```\n\n"
                "The first character is `:`, the second the NC mask, a hexadecimal digit `0`-`9`,\n"
                "`A`-`F` whose bit n admits NC n+1 (1 NC1, 2 NC2, 4 NC3, 8 NC4; `F` all four), the\n"
                "third a separator, then a folder and a file pattern with `*`\n"
                "and `?`, matched without regard to case, in that folder and all its sub-folders.\n"
                "`#` starts a comment, so a pattern cannot hold one. A line whose folder does not\n"
                "exist gets a WARNING naming it when the catalogue is rebuilt (a receive folder,\n"
                "`nc1` to `nc4`, is made by the first reception and is not warned about).\n\n");
    // The text is itself a printf format, so the percent sign is doubled to show as one.
    std::printf("## parts.ini\n\n"
                "The catalogue, rebuilt from paths.ini whenever it is missing (delete it, or\n"
                "Ctrl+E F2, to rebuild). Two lines per part: `:` mask `:` part name, then the\n"
                "program file's path:\n\n"
                "```\n:3:BRACKET\nprograms/lathe/bracket.nc\n```\n\n"
                "The part name is what the program file's second content line holds between the\n"
                "first `(` and the next `)`, as in `O1001 (BRACKET)`; its first line should begin\n"
                "with `%%`. Names are at most 60 characters, paths at most 63. A program whose\n"
                "line gives no name is listed with an empty name, unless PARTNAME says otherwise:\n"
                "1 names it after its file (`bracket-v2.nc` gives `BRACKET-V2`), 2 after its first\n"
                "comment, else its file; either is cut to 60 characters.\n\n");
    std::printf("## Maintenance keys\n\n"
                "In the NC menu and the part screen, Ctrl+E followed by: F1 restart, F2 rebuild\n"
                "the catalogue and restart (REBUILD not 0), F3 edit the highlighted part's program\n"
                "(part screen, EDITENABLE not 0), F4 quit, F5 edit veldar.ini; C on the part\n"
                "screen of an NC that listens (NCnRECEIVE not 0) compares the next program it\n"
                "sends with the library's. The editor is EDITOR, started with the file as its\n"
                "one argument.\n\n");
    std::printf("## Restart trigger\n\n"
                "Create `restart.tmp` in the station's working directory (its content does not\n"
                "matter). The waiting screen looks for it every RESTARTDELAY seconds, deletes it\n"
                "and reloads the configuration and the catalogue.\n");
    return 0;
}
