/*
 * Joins the station to the vault worker behind pc_vault(). vault_configure turns the settings into
 * one VaultSettings and starts the worker with it; `started` then opens the other calls, which
 * otherwise return at once with a neutral answer. What the worker reports comes back as notices
 * that vault_service logs, so that call has to be repeated. A reception and its audit record share
 * reception_job: vault_reception_stored lets the worker fill the NC's entry and
 * vault_audit_written uses it up, so the reception must be handed over before its record.
 */
#include "vault/station_vault.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "pc/vault.h"
#include "station/station.h"

namespace {

bool started;
// What the worker was last started with. It keeps its old values after a stop, so it counts only
// while started is true.
VaultSettings running{};
// The job of each NC's last reception, for its audit record's revision.
char reception_job[4][48];

// The name becomes part of a Git ref. A slash is refused too, though Git allows it: "mill-2.a"
// passes, "mill/2", "mill..2" and "-mill" do not.
bool branch_name_ok(const char* s) {
    if (!*s || *s == '.' || *s == '-') return false;
    for (const char* p = s; *p; ++p)
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
              *p == '_' || *p == '.'))
            return false;
    return std::strstr(s, "..") == nullptr && s[std::strlen(s) - 1] != '.';
}

void fill_settings(VaultSettings* v, const char* audit_header) {
    *v = VaultSettings{};
    pc_host_path(settings.vault, v->folder, sizeof v->folder);
    std::snprintf(v->remote, sizeof v->remote, "%s", settings.vaultremote);
    std::snprintf(v->branch, sizeof v->branch, "%s", settings.vaultbranch[0] ? settings.vaultbranch : "release");
    // The station's name as in its MQTT topics.
    std::snprintf(v->station, sizeof v->station, "%s", settings.station);
    // gethostname may leave a cut-off name without its terminator; it is given one byte less than
    // the array, so the last zero from the clearing above stays.
    if (!v->station[0] && (gethostname(v->station, sizeof v->station - 1) != 0 || !v->station[0]))
        std::snprintf(v->station, sizeof v->station, "veldar");
    v->sync_s = settings.vaultsync > 0 ? settings.vaultsync : 60;
    std::snprintf(v->audit_header, sizeof v->audit_header, "%s", audit_header ? audit_header : "");
}

// audit_header is not compared, so a change in it alone does not restart the worker.
bool same(const VaultSettings& a, const VaultSettings& b) {
    return std::strcmp(a.folder, b.folder) == 0 && std::strcmp(a.remote, b.remote) == 0 &&
           std::strcmp(a.branch, b.branch) == 0 && std::strcmp(a.station, b.station) == 0 && a.sync_s == b.sync_s;
}

}  // namespace

bool vault_active() { return started; }

void vault_configure(const char* audit_header) {
    const PcVault* v = pc_vault();
    if (!settings.vault[0] || !v) {
        vault_stop();
        return;
    }
    VaultSettings wanted;
    fill_settings(&wanted, audit_header);
    if (started && same(wanted, running)) return;
    vault_stop();
    if (!branch_name_ok(wanted.station)) fatal_stop(nullptr, "STATION name not usable in a vault branch: %s", wanted.station);
    if (!branch_name_ok(wanted.branch)) fatal_stop(nullptr, "VAULTBRANCH not usable: %s", wanted.branch);
    char why[512] = "";
    if (!v->start(&wanted, why, int16_t(sizeof why))) fatal_stop(nullptr, "%s", why);
    running = wanted;
    started = true;
    // A job handed out by the worker before must not end up in an audit record of the new one.
    for (auto& j : reception_job) j[0] = 0;
    log_event(STATUS, "Vault: serving %s of %s", running.branch, settings.vault);
}

void vault_stop() {
    if (!started) return;
    pc_vault()->stop();
    started = false;
}

void vault_service() {
    if (!started) return;
    int16_t warning = 0;
    char text[512];
    while (pc_vault()->take_notice(&warning, text, int16_t(sizeof text))) {
        log_event(warning ? WARNING : STATUS, "%s", text);
        if (warning) play_cue(CUE_WARNING);
    }
}

bool vault_release_due() { return started && pc_vault()->release_waiting(); }

void vault_take_release_now() {
    if (!started || !pc_vault()->release_waiting()) return;
    // Only a request: the loop below polls every 10 ms until the worker is through, and the
    // notices it left are then logged at once instead of at the next idle pass.
    pc_vault()->take_release();
    // The worker moves the files; the lines go on being served meanwhile.
    while (pc_vault()->taking_release()) pause_ms(10);
    vault_service();
}

int16_t vault_program_revision(const char* path, char* revision, int size) {
    // Cleared before any return, so the caller finds text here only for a released file.
    if (size > 0) revision[0] = 0;
    if (!started) return 1;
    char host[512];
    pc_host_path(path, host, sizeof host);
    char rev[64];
    const int16_t state = pc_vault()->file_state(host, rev, int16_t(sizeof rev));
    if (state == VAULT_RELEASED) std::snprintf(revision, size_t(size), "%s", rev);
    return state != VAULT_CHANGED;
}

int16_t vault_check_program(const char* path) {
    char revision[64];
    if (vault_program_revision(path, revision, sizeof revision)) return 1;
    log_event(WARNING, "Program changed since its release: %s", path);
    play_cue(CUE_WARNING);
    put_text("\r\nProgram changed since its release: not sent.\r\n");
    put_text("\r\nPress any key to return....\r\n");
    wait_key(settings.keytimeout);
    return 0;
}

int16_t vault_not_released(const char* part) { return started && pc_vault()->only_in_library(part); }

void vault_reception_stored(int16_t nc, const char* path) {
    if (!started || nc < 0 || nc > 3 || !path || !path[0]) return;
    char host[512];
    pc_host_path(path, host, sizeof host);
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    // The later of the two separators counts: "in\nc1/O12.nc" gives "O12.nc", and a path without
    // either is its own name.
    const char* name = slash > back ? slash + 1 : back ? back + 1 : path;
    if (!pc_vault()->queue_reception(nc, nc_table[nc].name, host, name, last_event_text, reception_job[nc],
                                     int16_t(sizeof reception_job[nc]))) {
        log_event(WARNING, "Vault: reception not queued for the vault: %s", path);
        play_cue(CUE_WARNING);
    }
}

void vault_audit_written(const char* line, bool reception, int16_t nc) {
    if (!started) return;
    // nc counts from 1 here but from 0 in vault_reception_stored: NC 3 finds its job in
    // reception_job[2]. A send gets an empty job.
    const bool own_job = reception && nc >= 1 && nc <= 4;
    if (!pc_vault()->queue_audit(line, own_job ? reception_job[nc - 1] : ""))
        log_event(WARNING, "Vault: audit record not queued for the vault");
    // Cleared even when queueing failed, or a later reception without a job would be recorded
    // under this one.
    if (own_job) reception_job[nc - 1][0] = 0;
}
