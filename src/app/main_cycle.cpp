// The main cycle: start-up, the NC menu passes until a screen asks to quit,
// restarts in between, and the shut-down.
#include "app/main_cycle.h"

#include <csignal>

#include "audit/audit_record.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/console.h"
#include "cues/cues.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "station/station.h"
#include "status/status.h"
#include "transfer/transfer.h"
#include "vault/station_vault.h"

namespace {

const char* signal_name(int signal_number) {
    switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGINT: return "SIGINT";
    default: return "a signal";
    }
}

// A reception it cuts is left in its temporary file, kept apart at the next start.
void end_by_signal(int signal_number) {
    const char* name = signal_name(signal_number);
    stop_foreground_for_signal(name);
    stop_transfers_for_signal(name);
}

}  // namespace

int16_t run_main_cycle() {
    pc_set_end_hook(end_by_signal);
    // A loader that reports 0 at start-up ends the process quietly.
    if (!load_settings()) end_process(0);
    configure_lines();
    status_configure();
    vault_configure(AUDIT_HEADER_VAULT);
    draw_frame();
    log_event(STATUS, "VELDAR v%d.%d Starting up", VERSION_MAJOR, VERSION_MINOR);
    play_cue(CUE_STARTUP);
    rebuild_notice = STARTUP_REBUILD_NOTICE;
    // The licence row is part of this window too; the restart window stops above it.
    set_window(2, 4, 79, int16_t(settings.lines - 1));
    clear_window();
    put_text("Starting up.......\r\n");
    // Only a warning: the catalogue load deals with a missing file itself.
    if (PcFile* probe = pc_fopen("parts.ini", "r")) pc_fclose(probe);
    else play_cue(CUE_WARNING);
    if (!load_part_catalogue()) end_process(0);
    if (!sort_part_catalogue()) end_process(0);
    requests_catalogue_ready(true);

    int16_t outcome = OUTCOME_GO_ON;
    while (outcome != OUTCOME_QUIT) {
        // Redrawn every pass, so colours and LINES from a restart take effect.
        draw_frame();
        free_nc_part_list();
        outcome = select_nc();
        if (outcome == OUTCOME_RESTART) restart_system();
    }

    stop_lines();
    // The per-NC list points into the catalogue, so it goes with it.
    free_nc_part_list();
    free_part_catalogue();
    set_text_mode(3);
    set_text_colour(7);
    set_text_background(0);
    clear_window();
    play_cue(CUE_SHUTDOWN);
    log_event(STATUS, "VELDAR v%d.%d Shutting down", VERSION_MAJOR, VERSION_MINOR);
    status_stop();
    vault_stop();
    return 0;
}

namespace {

int16_t reload_system() {
    free_part_catalogue();
    // LINES from before the reload: the new layout is drawn by the next pass.
    set_window(2, 4, 79, int16_t(settings.lines - 2));
    clear_window();
    play_cue(CUE_RESTART);
    put_text("Restarting.......\r\n");
    // A release waiting is taken here, between transfers and selections.
    vault_take_release_now();
    if (!load_settings()) return 0;
    configure_lines();
    status_configure();
    vault_configure(AUDIT_HEADER_VAULT);
    log_event(STATUS, "VELDAR v%d.%d Restarting", VERSION_MAJOR, VERSION_MINOR);
    if (!load_part_catalogue()) return 0;
    if (!sort_part_catalogue()) return 0;
    return 1;
}

}  // namespace

int16_t restart_system() {
    // Requests are matched against a whole, sorted catalogue only.
    requests_catalogue_ready(false);
    int16_t done = reload_system();
    requests_catalogue_ready(true);
    return done;
}

void reset_station_state() {
    console_reset();
    reset_shared_state();
    // Before the first load the settings are as at program start, EDITOR empty.
    settings = Settings{};
    hand_over_settings();
    for (auto& nc : nc_table) nc = NcRecord{};
    for (bool& told : no_modem_lines_told) told = false;
    reset_lines();
}
