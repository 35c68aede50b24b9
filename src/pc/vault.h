// The shop's vault as the host gives it (a Git clone, worked on by a thread
// of the host side): one const table of operations, as the publisher's.
// Every operation is called on the station's thread and returns at once;
// the worker fetches, fast-forwards, commits and pushes on its own and
// hands over only under a short lock. Work queued is on disk before the
// call returns, so a station killed at any moment loses none of it.
#pragma once

#include <cstdint>

struct VaultSettings {
    char folder[256];   // host path of the clone; made (and fetched into) when missing or empty
    char remote[256];   // any URL Git takes; empty: the clone alone
    char branch[64];    // the released programs this station serves
    char station[65];   // names its received/ and audit/ branches
    int32_t sync_s;     // seconds between looks at the remote
    char audit_header[512];  // the first line of a new audit.txt on the audit branch
};

enum VaultFileState : int16_t {
    VAULT_OUTSIDE = 0,   // not a file of the clone: served as before
    VAULT_RELEASED = 1,  // the bytes of the release
    VAULT_CHANGED = 2,   // not as released: changed in place, or not in the release at all
};

struct PcVault {
    const char* kind;
    // Takes the clone: its lock beside .git, the repair of what a killed
    // run left, the worker. 0 with *why when it cannot (another station
    // holds the clone, the folder is unusable).
    int16_t (*start)(const VaultSettings* settings, char* why, int16_t size);
    // Lets go: what is queued stays on disk for the next start.
    void (*stop)();
    // A stored reception for received/STATION: bytes of file (a host path)
    // at STATION/ncN/name, the NC's name as author, message as the commit's
    // first line. Its job id in *job (for the audit record that follows).
    int16_t (*queue_reception)(int16_t nc, const char* nc_name, const char* file, const char* name,
                               const char* message, char* job, int16_t job_size);
    // An audit line (CR LF at its end, the revision its last field) for
    // audit/STATION; reception_job, when not empty, gives the revision
    // field: that reception's commit.
    int16_t (*queue_audit)(const char* line, const char* reception_job);
    // What the worker has to say: 1 when one was taken; *warning 1 for a problem.
    int16_t (*take_notice)(int16_t* warning, char* text, int16_t size);
    // A new release fetched and found a fast-forward, waiting to be taken.
    int16_t (*release_waiting)();
    // The station holds its transfers: take it now. Then taking_release
    // says 1 until the working tree is the release's.
    void (*take_release)();
    int16_t (*taking_release)();
    // A program file (host path) against the release; *revision the
    // release commit for VAULT_RELEASED.
    int16_t (*file_state)(const char* path, char* revision, int16_t size);
    // A part name (as the path scan takes it from a program's O line, any
    // case) that is in the library (main) but in no program of the release.
    int16_t (*only_in_library)(const char* part);
    // Look at the remote now rather than at the next VAULTSYNC.
    void (*sync_now)();
};

void pc_install_vault(const PcVault* vault);  // null: none
const PcVault* pc_vault();                    // null when none
