// Prints the configuration reference (docs/configuration.md) from the
// station's own key table, so the document cannot drift from the code.
#include <cstdio>
#include <cstring>

#include "config/settings.h"

// Writes one Markdown page to standard output, its sections in the order of the calls. Only the
// rows of the settings table come from data, setting_keys and setting_key_count; the rest is fixed
// text. A changed key, default or meaning therefore shows up by itself, while a change in how the
// files are parsed or in what a maintenance key does has to be carried into the prose by hand.
int main() {
    std::printf("# Configuration reference\n\n");
    std::printf("This page is generated from the station's key table by `veldar_configref`;\n"
                "`make docs` writes it again and a test checks that it is current.\n\n");
    // The range example is a wrap modulo 65536: 40000 - 65536 = -25536.
    std::printf("## veldar.ini\n\n"
                "One setting per line: a key, separators (any mix of blanks, `=` and tabs) and a\n"
                "value. Keys ignore case. `#` starts a comment; blank lines are skipped. Numbers are\n"
                "decimal and read up to the first non-digit (`3x` is 3, `x3` is 0), reduced into\n"
                "the 16-bit range (40000 is read as -25536). Texts are taken whole, trailing blanks\n"
                "included. A key may appear several times: the last line wins. Every load starts\n"
                "from the defaults below, except EDITOR, which keeps its value until a line sets\n"
                "it. Unknown keys are ignored. Two NCs with the same name end the start with exit\n"
                "code 1.\n\n");
    // The rows must follow the delimiter line with no blank line between, and each needs the same
    // three cells, or Markdown ends or misaligns the table.
    std::printf("| key | default | meaning |\n|---|---|---|\n");
    for (int i = 0; i < setting_key_count; ++i) {
        const SettingKeyInfo& k = setting_keys[i];
        // An empty default prints as (empty) without backquotes, so it cannot be taken for a
        // literal value; a default of 5 comes out between backquotes. The texts are passed as
        // arguments, so a percent sign in them prints as it is, but a vertical bar or newline
        // would split the row, as nothing is escaped here.
        std::printf("| %s | %s%s%s | %s |\n", k.key, k.default_text[0] ? "`" : "",
                    k.default_text[0] ? k.default_text : "(empty)", k.default_text[0] ? "`" : "",
                    k.meaning);
    }
    // The sample masks follow the bit rule: 3 is 1 + 2, hence NC1 and NC2; C is 12 = 4 + 8, hence
    // NC3 and NC4. The leading newline puts a blank line after the last table row.
    std::printf("\n## paths.ini\n\n"
                "Which program folders feed which NCs. One line per folder and file pattern:\n\n"
                "```\n:3:programs/lathe/*.nc     # NC1 and NC2\n:C:programs/mill/*.NC      # NC3 and NC4\n```\n\n"
                "The first character is `:`, the second the NC mask, a hexadecimal digit `0`-`9`,\n"
                "`A`-`F` whose bit n admits NC n+1 (1 NC1, 2 NC2, 4 NC3, 8 NC4; `F` all four), the\n"
                "third a separator, then a folder and a file pattern with `*`\n"
                "and `?`, matched without regard to case, in that folder and all its sub-folders.\n"
                "`#` starts a comment, so a pattern cannot hold one.\n\n");
    // This text is a printf format, so the percent sign is doubled to print once.
    std::printf("## parts.ini\n\n"
                "The catalogue, rebuilt from paths.ini whenever it is missing (delete it, or\n"
                "Ctrl+E F2, to rebuild). Two lines per part: `:` mask `:` part name, then the\n"
                "program file's path:\n\n"
                "```\n:3:BRACKET\nprograms/lathe/bracket.nc\n```\n\n"
                "The part name is what the program file's second content line holds between the\n"
                "first `(` and the next `)`, as in `O1001 (BRACKET)`; its first line should begin\n"
                "with `%%`. Names are at most 60 characters, paths at most 63.\n\n");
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
