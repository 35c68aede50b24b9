// Keys of the part selection screen: the typed text narrows the list through
// a stack of runs, one per typed character, so Backspace costs nothing; the
// cursor keys move the highlight and scroll; Enter chooses; Esc leaves.
#include "catalogue/catalogue.h"
#include "console/console.h"
#include "console/keys.h"
#include "screens/screens_internal.h"
#include "station/station.h"
#include "transfer/transfer.h"

namespace {

void show_typed_text() {
    // The line feed scrolls the one-row field blank; the text follows from its first cell.
    set_field_window();
    put_text("\r\n%s", part_screen.typed);
}

// The run of entries whose names have ch at position k, out of a wider run
// whose names agree before k. The list is in name order, so that part stands
// together: drop the leading entries, then the trailing ones, that differ there.
void narrow_run(const LevelRecord& wider, LevelRecord& run, int16_t k, char ch) {
    run.first = wider.first;
    run.last = wider.last;
    if (wider.last < 0) return;
    while (run.last >= 0 && part_name_of(run.first[0])[k] != ch) {
        ++run.first;
        --run.last;
    }
    while (run.last >= 0 && part_name_of(run.first[run.last])[k] != ch) --run.last;
}

// Run L is the part of run L - 1 whose names have ch at position L - 1.
void narrow(char ch) {
    PartScreen& s = part_screen;
    narrow_run(s.levels[s.level - 1], s.levels[s.level], int16_t(s.level - 1), ch);
}

void add_character(char ch) {
    PartScreen& s = part_screen;
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
    s.typed[s.level] = ch;
    ++s.level;
    s.typed[s.level] = 0;
    show_typed_text();
    set_list_window();
    narrow(ch);
    s.top = 0;
    s.highlight = -1;
}

void remove_character() {
    PartScreen& s = part_screen;
    --s.level;
    s.typed[s.level] = 0;
    show_typed_text();
    s.top = 0;
    s.highlight = -1;
}

void key_down() {
    PartScreen& s = part_screen;
    if (s.highlight == s.page) ++s.top;
    else ++s.highlight;
}

void key_up() {
    PartScreen& s = part_screen;
    if (s.top > 0 && s.highlight == 0) --s.top;
    else --s.highlight;
}

void key_page_down(int16_t last, int16_t a) {
    PartScreen& s = part_screen;
    if (s.highlight == -1) s.highlight = 0;
    else if (s.highlight < s.page && last - s.top >= s.page) s.highlight = s.page;
    else if (s.highlight < s.page) s.highlight = int16_t(last - s.top);
    else if (last - a > s.page) s.top = int16_t(s.top + s.page);
    else s.top = int16_t(last - s.page);
}

void key_page_up() {
    PartScreen& s = part_screen;
    if (s.highlight > 0) s.highlight = 0;
    else if (s.top == 0) s.highlight = -1;
    else if (s.top >= s.page) s.top = int16_t(s.top - s.page);
    else s.top = 0;
}

void key_home(int16_t a) {
    PartScreen& s = part_screen;
    if (a > 0) {
        s.highlight = 0;
        s.top = 0;
    } else {
        s.highlight = -1;
    }
}

void key_end(int16_t last) {
    PartScreen& s = part_screen;
    if (last < s.page) {
        s.highlight = last;
        s.top = 0;
    } else {
        s.highlight = s.page;
        s.top = int16_t(last - s.page);
    }
}

}  // namespace

int16_t match_part_names(char** entries, int16_t count, const char* text, char*** first) {
    LevelRecord run{entries, int16_t(count - 1)};
    for (int16_t k = 0; text[k] && run.last >= 0; ++k) {
        char ch = text[k] >= 'a' && text[k] <= 'z' ? char(text[k] - 32) : text[k];
        LevelRecord wider = run;
        narrow_run(wider, run, k, ch);
    }
    *first = run.first;
    return int16_t(run.last + 1);
}

int16_t handle_part_key(int16_t key, int16_t* outcome) {
    PartScreen& s = part_screen;
    int16_t last = s.levels[s.level].last;
    int16_t a = int16_t(s.top + s.highlight);
    if (key == KEY_ESC) {
        s.leave = true;
    } else if (key >= 32 && key <= 126) {
        if (s.level < widest_part_name) add_character(char(key));
    } else if (key == KEY_BACKSPACE) {
        if (s.level > 0) remove_character();
    } else if (key == KEY_UP) {
        if (a >= 0) key_up();
    } else if (key == KEY_DOWN) {
        if (a < last) key_down();
    } else if (key == KEY_PGDN) {
        if (a < last) key_page_down(last, a);
    } else if (key == KEY_PGUP) {
        if (a >= 0) key_page_up();
    } else if (key == KEY_ENTER) {
        if (s.highlight == -1) {
            if (last >= 0) s.highlight = 0;
        } else if (const char* part = highlighted_part()) {
            selected_part = part;
            *outcome = find_part_program();
            return 1;
        }
    } else if (key == KEY_HOME) {
        if (a >= 0) key_home(a);
    } else if (key == KEY_END) {
        if (a < last) key_end(last);
    }
    return 0;
}
