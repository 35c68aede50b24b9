// The NC menu with which every pass of the main cycle begins: a box of the
// enabled NCs' names in the middle of the body, a highlight moved with Up
// and Down, Enter to go on to that NC's part selection screen.
#include <cstdio>
#include <cstring>

#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "cues/cues.h"
#include "lines/line_send.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "station/station.h"

namespace {

constexpr char TITLE[] = "Transfer to which NC";  // 20 characters

struct NcMenu {
    int16_t count;     // n, the enabled NCs
    int16_t nc[4];     // their NcTable indexes, in table order
    int16_t width;     // w, the columns between the side borders
    int16_t x0, y0;    // the box's top-left corner, screen coordinates
    int16_t highlight; // h
    char marks[5];     // the busy marks shown, one per row
    char shown[80];    // below the box: what the marks mean, when any is shown
};
NcMenu menu;

const char* menu_name(int16_t i) { return nc_table[menu.nc[i]].name; }

void normal_colours() {
    set_text_colour(settings.foreground);
    set_text_background(settings.background);
}

void move_to_screen(int16_t column, int16_t row) { move_cursor(int16_t(column - 1), int16_t(row - 3)); }

void put_box_row(char left, char fill, char right) {
    char row[84];
    int n = 0;
    row[n++] = left;
    for (int16_t i = 0; i < menu.width && n < 82; ++i) row[n++] = fill;
    row[n++] = right;
    row[n] = 0;
    put_text("%s", row);
}

void draw_box() {
    int16_t x0 = menu.x0, y0 = menu.y0, w = menu.width;
    move_to_screen(x0, y0);
    put_box_row(char(218), char(196), char(191));
    move_to_screen(x0, int16_t(y0 + 1));
    put_text("%c%*s%s", char(179), (w - 20) / 2, "", TITLE);
    move_to_screen(int16_t(x0 + w + 1), int16_t(y0 + 1));
    put_text("%c", char(179));
    move_to_screen(x0, int16_t(y0 + 2));
    put_box_row(char(195), char(196), char(180));
    for (int16_t i = 0; i < menu.count; ++i) {
        move_to_screen(x0, int16_t(y0 + 3 + i));
        put_box_row(char(179), ' ', char(179));
    }
    move_to_screen(x0, int16_t(y0 + menu.count + 3));
    put_box_row(char(192), char(196), char(217));
}

void put_name(int16_t i) {
    move_cursor(1, int16_t(i + 1));
    put_text("%s", menu_name(i));
}

void put_highlighted_name(int16_t i) {
    set_text_colour(settings.background);
    set_text_background(settings.foreground);
    put_name(i);
    normal_colours();
}

// The only enabled NC may receive no part. Returning at once would have the
// main cycle call the menu again straight away, for ever; wait in idle passes
// instead, so the clock, the restart trigger and the maintenance keys work.
int16_t wait_without_parts() {
    set_window(2, 4, 79, int16_t(settings.lines - 2));
    clear_window();
    char text[80];
    std::snprintf(text, sizeof text, "No parts for %s. Waiting for a restart.", nc_table[current_nc].name);
    int16_t column = int16_t(40 - int16_t(std::strlen(text)) / 2);
    move_to_screen(column < 2 ? 2 : column, int16_t(settings.lines / 2));
    put_text("%s", text);
    show_clock(&shared_time);
    last_shown_time = {shared_time.hour, shared_time.minute, shared_time.second};
    flush_keys();
    IdleVisit visit{IDLE_NO_PARTS, 0, false};
    int16_t outcome = OUTCOME_GO_ON;
    while (!idle_pass(&visit, &outcome)) {
    }
    return outcome;
}

char busy_mark(int16_t nc) {
    SendProgress p{};
    if (!nc_transfer_running(nc)) return ' ';
    return send_progress(nc, &p) && p.state == SEND_WAITING ? '?' : '*';
}

// The row below the box, drawn only when it changed.
void put_notice_row(const char* text) {
    if (std::strcmp(menu.shown, text) == 0) return;
    std::snprintf(menu.shown, sizeof menu.shown, "%s", text);
    set_window(2, 4, 79, int16_t(settings.lines - 2));
    move_to_screen(2, int16_t(menu.y0 + menu.count + 4));
    put_text("%77s", "");
    int16_t column = int16_t(40 - int16_t(std::strlen(text)) / 2);
    move_to_screen(column < 2 ? 2 : column, int16_t(menu.y0 + menu.count + 4));
    put_text("%.77s", text);
}

}  // namespace

void mark_busy_ncs() {
    if (!background_configured() || menu.count < 2) return;
    bool any = false;
    set_window(2, 4, 79, int16_t(settings.lines - 2));
    for (int16_t i = 0; i < menu.count; ++i) {
        const char mark = busy_mark(menu.nc[i]);
        any = any || mark != ' ';
        if (mark == menu.marks[i]) continue;
        menu.marks[i] = mark;
        move_to_screen(int16_t(menu.x0 + menu.width - 1), int16_t(menu.y0 + 3 + i));
        put_text("%c", mark);
    }
    put_notice_row(any ? "* sending   ? waits for a key   Ctrl+E F6: the lines" : "");
    set_name_window();
}

int16_t highlighted_nc() { return menu.nc[menu.highlight]; }

void set_name_window() {
    set_window(int16_t(menu.x0 + 1), int16_t(menu.y0 + 3), int16_t(menu.x0 + menu.width - 2),
               int16_t(menu.y0 + menu.count + 3));
}

int16_t handle_nc_menu_key(int16_t key, int16_t* outcome) {
    if (key == KEY_UP && menu.highlight > 0) {
        put_name(menu.highlight);
        --menu.highlight;
        put_highlighted_name(menu.highlight);
    } else if (key == KEY_DOWN && menu.highlight < menu.count - 1) {
        put_name(menu.highlight);
        ++menu.highlight;
        put_highlighted_name(menu.highlight);
    }
    normal_colours();
    if (key == KEY_ENTER) {
        current_nc = menu.nc[menu.highlight];
        // The operator chooses for this NC: its requests wait for the choice.
        request_operator_choosing(current_nc);
        *outcome = build_nc_part_list() ? select_part() : OUTCOME_GO_ON;
        request_operator_choosing(-1);
        return 1;
    }
    return 0;
}

int16_t select_nc() {
    menu.width = int16_t(std::strlen(TITLE) + 2);
    set_cursor_shape(0);
    set_window(2, 4, 79, int16_t(settings.lines - 2));
    menu.count = 0;
    for (int16_t i = 0; i < 4; ++i) {
        if (!nc_table[i].enable) continue;
        menu.nc[menu.count++] = i;
        int16_t len = int16_t(strnlen(nc_table[i].name, sizeof nc_table[i].name));
        if (len + 2 > menu.width) menu.width = int16_t(len + 2);
    }
    log_event(DEBUG3, "ncname length=%d", menu.width);
    if (menu.width > 77) {
        log_event(FATAL, "NC name too long. (>77)");
        play_cue(CUE_FATAL);
        end_process(0);
    }
    if (menu.count == 0) {
        log_event(FATAL, "No NCs enabled!");
        play_cue(CUE_FATAL);
        end_process(1);
    }

    if (menu.count == 1) {
        current_nc = menu.nc[0];
        if (build_nc_part_list()) return select_part();
        return wait_without_parts();
    }

    menu.highlight = 0;
    for (int16_t i = 0; i < menu.count; ++i)
        if (menu.nc[i] == current_nc) menu.highlight = i;
    clear_window();
    menu.x0 = int16_t(40 - menu.width / 2);
    menu.y0 = int16_t(settings.lines / 2 - (menu.count + 4) / 2);
    draw_box();
    set_name_window();
    for (int16_t i = 0; i < menu.count; ++i) put_name(i);
    put_highlighted_name(menu.highlight);
    std::memset(menu.marks, ' ', sizeof menu.marks);
    menu.shown[0] = 0;
    mark_busy_ncs();
    show_clock(&shared_time);
    last_shown_time = {shared_time.hour, shared_time.minute, shared_time.second};
    flush_keys();

    IdleVisit visit{IDLE_NC_MENU, 0, false};
    int16_t outcome = OUTCOME_GO_ON;
    while (!idle_pass(&visit, &outcome)) {
    }
    return outcome;
}
