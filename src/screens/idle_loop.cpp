// The idle pass both selection screens wait in: restart trigger, selection
// time-out, clock, key wait; and the hidden maintenance commands, the prefix
// key Ctrl+E followed by F1 restart, F2 rebuild, F3 edit the highlighted
// part's program, F4 quit, F5 edit the configuration, F6 the Lines screen;
// and on the part screen of an NC that listens, C: compare the next program
// it sends. Quit and restart ask first while background transfers run.
#include <cstdio>
#include <cstring>

#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "cues/cues.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "station/station.h"
#include "status/status.h"
#include "transfer/transfer.h"
#include "vault/station_vault.h"

namespace {

constexpr char TRIGGER_FILE[] = "restart.tmp";
constexpr char CONFIG_FILE[] = "veldar.ini";
constexpr int COMMAND_TEXT_SIZE = 64;  // up to 63 characters

// The command text "EDITOR file", for the log. The editor itself gets the
// file as its own argument; a command that would not fit is refused.
int16_t editor_command(char* command, const char* file) {
    size_t length = std::strlen(settings.editor) + 1 + std::strlen(file);
    if (length >= size_t(COMMAND_TEXT_SIZE)) {
        log_event(WARNING, "Edit command too long (>63): %s", file);
        play_cue(CUE_WARNING);
        return 0;
    }
    std::snprintf(command, COMMAND_TEXT_SIZE, "%s %s", settings.editor, file);
    return 1;
}

void edit_configuration() {
    char command[COMMAND_TEXT_SIZE];
    if (!editor_command(command, CONFIG_FILE)) return;
    log_event(STATUS, "Edit: calling %s", command);
    run_editor(settings.editor, CONFIG_FILE);
    last_activity_time = now_seconds();
    flush_keys();
}

// The same lookup as before a transfer, but the editor runs on the program
// file instead. Returns 1 when the screen must end, the outcome in *outcome.
int16_t edit_part_program(int16_t* outcome) {
    const char* part = highlighted_part();
    if (!part) return 0;  // nothing highlighted: nothing to edit
    selected_part = part;
    char path[COMMAND_TEXT_SIZE];
    switch (look_up_part_program(path, sizeof path)) {
    case LOOKUP_FOUND: break;
    case LOOKUP_NO_LIST: *outcome = OUTCOME_RESTART; return 1;
    default: return 0;  // warned; the screen goes on
    }
    char command[COMMAND_TEXT_SIZE];
    if (editor_command(command, path)) {
        log_event(STATUS, "Edit: calling %s", command);
        run_editor(settings.editor, path);
        last_activity_time = now_seconds();
        flush_keys();
    }
    return 0;
}

constexpr int16_t COMMAND_TAKEN = 2;

// Quit and restart stop the background transfers: the operator says so
// first, on the body's last row. Enter stops them, each logged; Esc, or no
// answer within SELECTTIMEOUT seconds, leaves them going.
bool transfers_may_stop(const char* what) {
    const int16_t running = transfers_running();
    if (running == 0) return true;
    static uint16_t saved[80];
    const int16_t row = int16_t(settings.lines - 2);
    save_cells(1, row, 80, row, saved);
    const ConsoleState before = console;
    const int16_t x = pc_video.cursor_x, y = pc_video.cursor_y;
    set_window(2, row, 79, row);
    set_text_colour(settings.background);
    set_text_background(settings.foreground);
    char text[80];
    std::snprintf(text, sizeof text, " %d transfer%s running: Enter stops %s and %s, Esc goes back", running,
                  running == 1 ? "" : "s", running == 1 ? "it" : "them", what);
    clear_window();
    move_cursor(1, 1);
    put_text("%.77s", text);
    flush_keys();
    int16_t key = 0;
    const int32_t asked = now_seconds();
    while (key != KEY_ENTER && key != KEY_ESC && now_seconds() < asked + settings.selecttimeout) {
        if (key_pressed()) key = read_key();
        else pause_ms(idle_pause_ms());
    }
    restore_cells(1, row, 80, row, saved);
    set_window(before.left, before.top, before.right, before.bottom);
    set_text_colour(before.attribute & 15);
    set_text_background(before.attribute >> 4);
    move_cursor(int16_t(x + 2 - before.left), int16_t(y + 2 - before.top));
    last_activity_time = now_seconds();
    if (key != KEY_ENTER) return false;
    stop_all_transfers();
    return true;
}

// A key read while the prefix flag is set. Returns 1 when the command ends
// the screen, its outcome in *outcome; COMMAND_TAKEN when it was a command
// that leaves the screen as it is.
int16_t maintenance_command(const IdleVisit* visit, int16_t key, int16_t* outcome) {
    switch (key) {
    case 'c':
    case 'C':
        // Only an NC that listens can be asked; otherwise the key is typed.
        if (visit->screen != IDLE_PART_SCREEN || !compare_next(current_nc)) return 0;
        return COMMAND_TAKEN;
    case KEY_F1:
        if (!transfers_may_stop("restarts")) return COMMAND_TAKEN;
        *outcome = OUTCOME_RESTART;
        return 1;
    case KEY_F2:
        if (!settings.rebuild) return 0;
        if (!transfers_may_stop("rebuilds")) return COMMAND_TAKEN;
        run_command("del parts.ini");
        *outcome = OUTCOME_RESTART;
        return 1;
    case KEY_F3:
        if (visit->screen != IDLE_PART_SCREEN || !settings.editenable) return 0;
        return edit_part_program(outcome);
    case KEY_F4:
        if (!transfers_may_stop("quits")) return COMMAND_TAKEN;
        *outcome = OUTCOME_QUIT;
        return 1;
    case KEY_F5:
        edit_configuration();
        return 0;
    case KEY_F6:
        if (!lines_screen_available()) return 0;
        show_lines_screen();
        last_activity_time = now_seconds();
        return COMMAND_TAKEN;
    case KEY_F7:
        if (!settings.linetest) return 0;
        run_line_test(visit->screen == IDLE_NC_MENU ? highlighted_nc() : current_nc);
        // The screen is drawn again from the start.
        last_activity_time = now_seconds();
        flush_keys();
        *outcome = OUTCOME_GO_ON;
        return 1;
    default:
        return 0;
    }
}

bool clock_changed() {
    return shared_time.hour != last_shown_time.hour || shared_time.minute != last_shown_time.minute ||
           shared_time.second != last_shown_time.second;
}

}  // namespace

int16_t restart_trigger_found() {
    PcFileInfo info{};
    if (pc_file_info(TRIGGER_FILE, false, &info) != 0) return 0;
    // A link counts when it leads to a file; DEL then removes the link itself.
    // Anything else (a directory, a pipe that would block the open) is no trigger.
    if (info.kind == PC_KIND_LINK && pc_file_info(TRIGGER_FILE, true, &info) != 0) return 0;
    if (info.kind != PC_KIND_FILE) return 0;
    PcFile* f = pc_fopen(TRIGGER_FILE, "r");
    if (!f) return 0;
    pc_fclose(f);
    return 1;
}

// Not while work is in hand on a line, nor while the status goes out (its
// client thread has news of its own).
void rest_while_idle(int64_t since_us) {
    if (!settings.idlerest || status_publishing()) return;
    const int64_t due = line_services_due_us();
    if (due > 0) pc_rest(since_us, due);
}

uint16_t idle_pause_ms() {
    // A negative KEYDELAY would be a pause of over a minute per pass.
    return settings.keydelay > 0 ? uint16_t(settings.keydelay) : 0;
}

int16_t idle_pass(IdleVisit* visit, int16_t* outcome) {
    bool part_screen_pass = visit->screen == IDLE_PART_SCREEN;
    bool key_seen = false;
    // The host's clock itself: what the pass sees is from this time on.
    const int64_t pass_began_us = pc_clock_us();
    int32_t now = now_seconds();
    status_service();
    vault_service();

    int32_t* check_reference = part_screen_pass ? &visit->check_time : &last_activity_time;
    // A restart waits until no background transfer runs.
    if (int64_t(now) >= int64_t(*check_reference) + settings.restartdelay && transfers_running() == 0) {
        *check_reference = now;
        if (restart_trigger_found()) {
            run_command("del restart.tmp");
            rebuild_notice = RESTART_REBUILD_NOTICE;
            *outcome = OUTCOME_RESTART;
            return 1;
        }
        // A received program joins the catalogue by the rebuild, but not
        // while the operator is typing a part name.
        if (received_parts_waiting() && settings.rebuild && (!part_screen_pass || part_screen.level == 0)) {
            received_parts_taken();
            run_command("del parts.ini");
            rebuild_notice = RESTART_REBUILD_NOTICE;
            *outcome = OUTCOME_RESTART;
            return 1;
        }
        // A new release: taken by the restart, the catalogue built anew.
        if (vault_release_due() && (!part_screen_pass || part_screen.level == 0)) {
            if (settings.rebuild) run_command("del parts.ini");
            rebuild_notice = RESTART_REBUILD_NOTICE;
            *outcome = OUTCOME_RESTART;
            return 1;
        }
    }

    if (part_screen_pass && int64_t(now) >= int64_t(last_activity_time) + settings.selecttimeout) {
        *outcome = OUTCOME_GO_ON;
        return 1;
    }

    get_clock(&shared_time);
    if (clock_changed()) {
        show_clock(&shared_time);
        if (visit->screen == IDLE_NC_MENU) mark_busy_ncs();
        if (part_screen_pass) {
            set_field_window();
            move_cursor(int16_t(part_screen.level + 1), 1);
        }
        last_shown_time = {shared_time.hour, shared_time.minute, shared_time.second};
    }

    if (key_pressed()) {
        key_seen = true;
        if (visit->screen == IDLE_NC_MENU) set_name_window();
        if (part_screen_pass) {
            last_activity_time = now;
            // Also where the part screen stands without the NC menu.
            request_operator_choosing(current_nc);
        }
        int16_t key = read_key();
        const int16_t command = visit->prefix ? maintenance_command(visit, key, outcome) : 0;
        if (command == 1) return 1;
        visit->prefix = key == KEY_PREFIX;
        if (command == COMMAND_TAKEN) {
            // The command was the key's whole meaning.
        } else if (visit->screen == IDLE_NC_MENU) {
            if (handle_nc_menu_key(key, outcome)) return 1;
        } else if (part_screen_pass) {
            if (handle_part_key(key, outcome)) return 1;
            repaint_part_list();
        }
    }

    if (!key_seen) pause_ms(idle_pause_ms());

    if (part_screen_pass && part_screen.leave) {
        *outcome = OUTCOME_GO_ON;
        return 1;
    }
    if (!key_seen) rest_while_idle(pass_began_us);
    return 0;
}
