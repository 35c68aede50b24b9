// The Lines screen (Ctrl+E F6): one row per enabled NC with its line and
// what the line service and the background transfers do on it, a progress
// bar for a sending line, and the last events below. The operator stops a
// transfer here (S, then Enter), answers a TRANSFERMODE 1 prompt (Enter goes
// on, Esc stops), asks for the next program to be compared (C) and opens the
// line test (T). Only rows that changed are drawn again.
#include <cstdio>
#include <cstring>

#include "audit/audit_record.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "lines/line_events.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "lines/requests.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "serial/uart_driver.h"
#include "station/station.h"
#include "status/status.h"

namespace {

// A row is one short of the body's 78 columns: the last would wrap.
constexpr int ROW_WIDTH = 77;
constexpr int BAR_WIDTH = 24;
constexpr int MAX_ROWS = PC_MAX_ROWS;
constexpr uint8_t BAR_FULL = 219, BAR_EMPTY = 176;
constexpr int32_t HOLD_SHOWN_S = 2;  // shorter holds show as sending

// Everything the screen remembers during one visit; show_lines_screen resets it on entry. The rows
// in shown and lit mirror what stands on the screen, and put_row relies on them to skip drawing,
// so whatever paints or clears the body by another way must bring them back in step.
struct LinesView {
    int16_t nc[4];     // the enabled NCs, in table order
    int16_t count;
    // Counts within nc, not within nc_table: with only the second and fourth NC enabled, nc holds
    // 1 and 3, and chosen 1 means table entry 3. chosen_nc() does the conversion.
    int16_t chosen;    // index into nc
    int16_t confirm;   // asking whether to stop the chosen NC's transfer
    char notice[80];   // the answer to the last key, shown in the hint row
    char shown[MAX_ROWS][ROW_WIDTH + 1];  // what each body row shows now
    bool lit[MAX_ROWS];                   // and whether it is highlighted
    int16_t rows;      // body rows
};
LinesView view;

void normal_colours() {
    set_text_colour(settings.foreground);
    set_text_background(settings.background);
}

void set_body_window() { set_window(2, 4, 79, int16_t(settings.lines - 2)); }

// Records the body as blank, so it belongs directly after clear_window. Without it put_row would
// take rows from before the clear as still standing and leave them empty.
void forget_rows() {
    for (int16_t i = 0; i < MAX_ROWS; ++i) {
        std::memset(view.shown[i], ' ', ROW_WIDTH);
        view.shown[i][ROW_WIDTH] = 0;
        view.lit[i] = false;
    }
}

// A body row (1-based in the window), drawn only when it changed.
void put_row(int16_t row, const char* text, bool highlight) {
    // Rows outside the body are dropped here, which also keeps the indexes into shown and lit in
    // range when draw has more to show than fits.
    if (row < 1 || row > view.rows) return;
    char line[ROW_WIDTH + 1];
    // Cut or padded to exactly 77 characters: a shorter text wipes the tail of a longer one, and
    // equal rows compare equal.
    std::snprintf(line, sizeof line, "%-*.*s", ROW_WIDTH, ROW_WIDTH, text);
    if (view.lit[row - 1] == highlight && std::strcmp(view.shown[row - 1], line) == 0) return;
    std::memcpy(view.shown[row - 1], line, sizeof line);
    view.lit[row - 1] = highlight;
    if (highlight) {
        set_text_colour(settings.background);
        set_text_background(settings.foreground);
    }
    move_cursor(1, row);
    // The row goes through "%s" because it can hold percent signs itself, as a progress row does.
    put_text("%s", line);
    normal_colours();
}

// Hours appear only from 3600 seconds on: 75 gives "1:15", 3725 gives "1:02:05". Negative times
// show as "0:00".
void clock_text(int32_t seconds, char* out, size_t size) {
    if (seconds < 0) seconds = 0;
    if (seconds >= 3600)
        std::snprintf(out, size, "%ld:%02ld:%02ld", long(seconds / 3600), long(seconds / 60 % 60), long(seconds % 60));
    else
        std::snprintf(out, size, "%ld:%02ld", long(seconds / 60), long(seconds % 60));
}

void progress_row(const SendProgress& p, char* out, size_t size) {
    // Multiplied in 64 bits, since bytes times 24 would pass 32 bits at about 89 million bytes.
    // With 1500 of 4000 bytes sent, 1500 * 24 / 4000 fills 9 cells and the percentage below comes
    // to 37. A total of zero gives an empty bar instead of a division by zero.
    int32_t filled = p.total > 0 ? int32_t(int64_t(p.bytes) * BAR_WIDTH / p.total) : 0;
    if (filled > BAR_WIDTH) filled = BAR_WIDTH;
    char bar[BAR_WIDTH + 1];
    for (int i = 0; i < BAR_WIDTH; ++i) bar[i] = char(i < filled ? BAR_FULL : BAR_EMPTY);
    bar[BAR_WIDTH] = 0;
    int32_t percent = p.total > 0 ? int32_t(int64_t(p.bytes) * 100 / p.total) : 0;
    if (percent > 100) percent = 100;
    // The question mark stays when seconds_left is negative, that is, when there is no estimate to
    // show.
    char left[16] = "?";
    if (p.seconds_left >= 0) clock_text(p.seconds_left, left, sizeof left);
    std::snprintf(out, size, "     %s %3ld%%  block %ld  %ld ch/s  %s left", bar, long(percent), long(p.block),
                  long(p.rate), left);
}

// The two rows of one NC: what it does, and for a transfer its progress.
void describe(int16_t nc, char* first, char* second, size_t size) {
    const NcRecord& r = nc_table[nc];
    char state[96];
    second[0] = 0;
    SendProgress p{};
    const bool sent = send_progress(nc, &p) != 0;
    const int16_t service = line_service_state(nc);
    if (sent && p.state != SEND_ENDED) {
        char hold[16];
        // Under ordinary XON/XOFF the NC holds for a moment many times a
        // minute; only a hold that lasts is worth a row of its own.
        if (p.state == SEND_HOLDING && p.hold_seconds < HOLD_SHOWN_S) p.state = SEND_SENDING;
        switch (p.state) {
        case SEND_STARTING: std::snprintf(state, sizeof state, "waiting for XON to send %s", p.part); break;
        case SEND_HOLDING:
            clock_text(p.hold_seconds, hold, sizeof hold);
            std::snprintf(state, sizeof state, "holding in XOFF for %s, %s", hold, p.part);
            break;
        case SEND_WAITING:
            std::snprintf(state, sizeof state, "waiting: Enter sends program %d of %d, Esc stops", p.program + 1,
                          p.count);
            break;
        case SEND_PAUSING: std::snprintf(state, sizeof state, "pausing between programs of %s", p.part); break;
        default:
            if (p.count > 1)
                std::snprintf(state, sizeof state, "sending %s (%d of %d), %ld of %ld bytes", p.part, p.program,
                              p.count, long(p.bytes), long(p.total));
            else
                std::snprintf(state, sizeof state, "sending %s, %ld of %ld bytes", p.part, long(p.bytes),
                              long(p.total));
            break;
        }
        progress_row(p, second, size);
    } else if (service == LINE_SERVICE_RECEIVING || service == LINE_SERVICE_HELD) {
        std::snprintf(state, sizeof state, "receiving, %ld bytes%s", long(line_service_bytes(nc)),
                      service == LINE_SERVICE_HELD ? ", held: the disk" : "");
    } else if (service == LINE_SERVICE_DOWN) {
        std::snprintf(state, sizeof state, "line down, tried again");
    } else if (service == LINE_SERVICE_FOREGROUND) {
        std::snprintf(state, sizeof state, "in use by the station");
    } else if (service == LINE_SERVICE_LISTENING) {
        std::snprintf(state, sizeof state, "listening%s", compare_pending(nc) ? ", the next program is compared" : "");
    } else if (sent) {
        std::snprintf(state, sizeof state, "ended: %s %s, %ld bytes", p.part, audit_outcome_name(p.outcome),
                      long(p.bytes));
    } else {
        // Only enabled NCs have rows; at rest they are idle, as the shop's status says.
        std::snprintf(state, sizeof state, "idle");
    }
    // A listening line shows the last transfer's outcome below it.
    if (sent && p.state == SEND_ENDED && service != LINE_SERVICE_OFF)
        std::snprintf(second, size, "     last sent: %s %s, %ld bytes", p.part, audit_outcome_name(p.outcome),
                      long(p.bytes));
    std::snprintf(first, size, " %-16.16s COM%-2d %-6.6s %s", r.name, r.comm, pc_line_kind(com_port_of(r.comm)),
                  state);
}

// Gives -1 when no NC is enabled, so check it before indexing nc_table.
int16_t chosen_nc() { return view.count > 0 ? view.nc[view.chosen] : -1; }

bool chosen_state(int16_t state) {
    SendProgress p{};
    return chosen_nc() >= 0 && send_progress(chosen_nc(), &p) && p.state == state;
}

// Lays the body out from the top: heading, NCs, events, then notice and help in the last two rows.
// It composes all rows each time and leaves it to put_row to draw the changed ones.
void draw() {
    char first[160], second[160];
    int16_t row = 1;
    put_row(row++, " NC               COM   line   state", false);
    for (int16_t i = 0; i < view.count; ++i) {
        describe(view.nc[i], first, second, sizeof first);
        put_row(row++, first, i == view.chosen);
        // Put out even when empty, so that the bar of a finished transfer goes. After this call
        // the buffer is free and serves for the request row.
        put_row(row++, second, false);
        char waiting[80];
        if (request_waiting(view.nc[i], waiting, sizeof waiting)) {
            std::snprintf(second, sizeof second, "     request waiting: %s", waiting);
            put_row(row++, second, false);
        }
    }
    put_row(row++, "", false);
    put_row(row++, " Last events:", false);
    const int16_t events = line_event_count();
    // Rows left for events above the notice and the help. With 25 screen lines the body has 20
    // rows; two NCs without requests leave row at 8, so room is 11 (rows 8 to 18), and of 15
    // events numbers 4 to 14 are shown.
    const int16_t room = int16_t(view.rows - 1 - row);
    const int16_t from = events > room ? int16_t(events - room) : 0;
    for (int16_t i = from; i < events && row < view.rows - 1; ++i) {
        char text[96];
        std::snprintf(text, sizeof text, "  %s", line_event_text(i));
        put_row(row++, text, false);
    }
    while (row < view.rows - 1) put_row(row++, "", false);
    put_row(row++, view.notice, false);
    char help[120];
    // confirm is set only with an NC chosen, and the list does not change during a visit, so the
    // index below cannot be -1.
    if (view.confirm)
        std::snprintf(help, sizeof help, " Stop sending to \"%s\"? Enter stops it, Esc keeps it going",
                      nc_table[chosen_nc()].name);
    else
        std::snprintf(help, sizeof help, " Up/Down choose  S stop  Enter go on  C compare next%s  Esc back",
                      settings.linetest ? "  T line test" : "");
    put_row(view.rows, help, false);
}

void open_line_test(int16_t nc) {
    // The COM port is asked about as well as the NC, because the test opens the port itself.
    if (nc_transfer_running(nc) || comm_transfer_running(nc_table[nc].comm)) {
        std::snprintf(view.notice, sizeof view.notice, " \"%s\" is busy: the line test waits for the transfer",
                      nc_table[nc].name);
        return;
    }
    // The test sets its own window and draws over the body without restoring it, so window,
    // colours and row record are all set up afresh afterwards.
    run_line_test(nc);
    set_body_window();
    normal_colours();
    clear_window();
    forget_rows();
}

// Returns true when the screen is to be left.
bool handle_key(int16_t key) {
    const int16_t nc = chosen_nc();
    view.notice[0] = 0;
    if (view.confirm) {
        // Only Enter stops; Esc and every other key keep the transfer going.
        if (key == KEY_ENTER) stop_background_transfer(nc);
        if (key == KEY_ENTER || key == KEY_ESC) view.confirm = 0;
        return false;
    }
    switch (key) {
    case KEY_UP:
        if (view.chosen > 0) --view.chosen;
        return false;
    case KEY_DOWN:
        if (view.chosen < view.count - 1) ++view.chosen;
        return false;
    case 's':
    case 'S':
        // A transfer waiting at its prompt is left out: there Esc already stops it, through the
        // answer to the prompt.
        if (nc >= 0 && nc_transfer_running(nc) && !chosen_state(SEND_WAITING)) view.confirm = 1;
        return false;
    case 'c':
    case 'C':
        if (nc < 0) return false;
        if (compare_next(nc))
            std::snprintf(view.notice, sizeof view.notice, " The next program from \"%s\" is compared",
                          nc_table[nc].name);
        else
            std::snprintf(view.notice, sizeof view.notice, " \"%s\" does not send programs here (NC%dRECEIVE)",
                          nc_table[nc].name, nc + 1);
        return false;
    case 't':
    case 'T':
        if (nc >= 0 && settings.linetest) open_line_test(nc);
        return false;
    case KEY_ENTER:
        if (chosen_state(SEND_WAITING)) answer_transfer_prompt(nc, true);
        return false;
    case KEY_ESC:
        // Esc answers a waiting prompt first and keeps the screen open; it leaves only when the
        // chosen NC has no prompt.
        if (chosen_state(SEND_WAITING)) {
            answer_transfer_prompt(nc, false);
            return false;
        }
        return true;
    default: return false;
    }
}

}  // namespace

bool lines_screen_available() {
    for (const NcRecord& r : nc_table)
        if (r.enable && (r.background != 0 || r.receive != 0)) return true;
    // With no NC set up for background work or receiving, a transfer still running is enough to
    // open the screen.
    return transfers_running() > 0;
}

void show_lines_screen() {
    static uint16_t saved[PC_MAX_ROWS * 80];
    const int16_t screen_rows = int16_t(settings.lines == 50 ? 50 : 25);
    save_cells(1, 1, 80, screen_rows, saved);
    const ConsoleState saved_console = console;
    const int16_t saved_x = pc_video.cursor_x, saved_y = pc_video.cursor_y, saved_shape = pc_video.cursor_shape;

    view = LinesView{};
    for (int16_t i = 0; i < 4; ++i)
        if (nc_table[i].enable) view.nc[view.count++] = i;
    for (int16_t i = 0; i < view.count; ++i)
        if (view.nc[i] == current_nc) view.chosen = i;
    set_cursor_shape(0);
    set_body_window();
    normal_colours();
    clear_window();
    view.rows = int16_t(settings.lines - 5);
    if (view.rows > MAX_ROWS) view.rows = MAX_ROWS;
    forget_rows();

    int32_t last_key = now_seconds();
    TimeRecord drawn{99, 99, 99, 0};
    bool dirty = true;
    for (;;) {
        // The clock as it is, no interrupts served: what the pass sees is from this time on.
        const int64_t pass_began_us = pc_clock_us();
        status_service();
        TimeRecord t{};
        get_clock(&t);
        // At least once a second, and at once after a key.
        if (dirty || t.second != drawn.second) {
            draw();
            show_clock(&t);
            set_body_window();
            drawn = t;
            dirty = false;
        }
        if (key_pressed()) {
            const int16_t key = read_key();
            last_key = now_seconds();
            dirty = true;
            if (handle_key(key)) break;
            continue;
        }
        // Left alone, the station goes back to its menus by itself.
        if (now_seconds() >= last_key + settings.selecttimeout) break;
        pause_ms(idle_pause_ms());
        rest_while_idle(pass_began_us);
    }

    restore_cells(1, 1, 80, screen_rows, saved);
    set_window(saved_console.left, saved_console.top, saved_console.right, saved_console.bottom);
    set_text_colour(saved_console.attribute & 15);
    set_text_background(saved_console.attribute >> 4);
    move_cursor(int16_t(saved_x + 2 - saved_console.left), int16_t(saved_y + 2 - saved_console.top));
    set_cursor_shape(saved_shape);
    // The clock is drawn again by the screen's next pass.
    last_shown_time = {99, 99, 99};
}
