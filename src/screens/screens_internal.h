// What the selection screens share among themselves: the idle pass with its
// maintenance commands, the part selection screen's visit state, its key
// handling and its list repaint.
#pragma once

#include <cstdint>

#include "catalogue/catalogue.h"

// Which screen an idle pass serves; the passes differ where the screens do.
enum IdleScreen : int16_t {
    IDLE_NC_MENU = 0,     // the NC menu
    IDLE_PART_SCREEN = 1, // the part selection screen
    IDLE_NO_PARTS = 2,    // the only enabled NC may receive no part: wait for a restart
};

// Idle state of one screen visit.
struct IdleVisit {
    int16_t screen;      // an IdleScreen
    int32_t check_time;  // part selection screen: its last restart-trigger check
    bool prefix;         // the last key was the prefix key
};

// One idle pass. Returns 1 when the pass ends the screen, its outcome in *outcome.
int16_t idle_pass(IdleVisit* visit, int16_t* outcome);

// The restart trigger is a regular file (or a link to one) named restart.tmp
// that can be opened for reading.
int16_t restart_trigger_found();

// Milliseconds an idle pass without a key sleeps.
uint16_t idle_pause_ms();
// After that pause: a pass that began at since_us (the host's clock) and
// found nothing to do rests until a key, line data or the clock's next
// second (IDLEREST), since every further pass would find the same.
void rest_while_idle(int64_t since_us);

// --- part selection screen

constexpr int16_t MAX_FIELD_WIDTH = 61;  // widest part name 60, plus 1

// A run of the part list: its first entry, and the offset from it of its
// last, -1 when empty.
using LevelRecord = PartRun;

struct PartScreen {
    int16_t width;     // W, the field and list width
    int16_t rows;      // R, the visible list rows
    int16_t page;      // P, the last list row of a full list
    int16_t x0, y0;    // the box's top-left corner, screen coordinates
    uint16_t blank_row[MAX_FIELD_WIDTH];
    char typed[128];
    int16_t level;     // L, the typed text's length
    LevelRecord levels[MAX_FIELD_WIDTH];
    int16_t top;       // run offset of the entry on list row 0
    int16_t highlight; // list row of the highlighted entry, -1 for none
    bool leave;        // Esc was pressed
};
extern PartScreen part_screen;

void set_field_window();
void set_list_window();
void repaint_part_list();
// One key of the part selection screen. Returns 1 when Enter chose a part,
// the lookup's outcome in *outcome.
int16_t handle_part_key(int16_t key, int16_t* outcome);
// The highlighted PartEntry, or null when nothing is highlighted.
const char* highlighted_part();

// --- NC menu

void set_name_window();
// NC index (0 to 3) of the NC the menu highlights.
int16_t highlighted_nc();
// One key of the NC menu. Returns 1 when Enter ended the menu, its outcome in *outcome.
int16_t handle_nc_menu_key(int16_t key, int16_t* outcome);
// With background transfers configured: a mark beside each NC that sends
// ('*') or waits for a key ('?'), and what they mean below the box.
void mark_busy_ncs();
