// The vault as the station uses it (VAULT set): the host's clone behind
// pc_vault(). Programs are served from the clone's working tree at
// VAULTBRANCH; a new release is taken between transfers and selections, as
// a restart; a program not as released is refused; receptions and audit
// records are queued for the station's own branches. With VAULT empty
// every call here does nothing.
#pragma once

#include <cstdint>

bool vault_active();
// After each load of the settings: starts, changes or stops the vault. A
// clone another station holds stops this one (fatal). audit_header is the
// first line of the audit file the station keeps on its audit branch.
void vault_configure(const char* audit_header);
void vault_stop();
// Logs what the worker has to say; from the idle passes.
void vault_service();
// A release waits to be taken, and no transfer runs.
bool vault_release_due();
// In the restart: the working tree moves to the release; the line
// services are served meanwhile.
void vault_take_release_now();
// The release commit of a program file into revision (empty when the file
// is no file of the clone). 1 when it may be sent: outside the clone or as
// released; 0 changed.
int16_t vault_program_revision(const char* path, char* revision, int size);
// Before the port opens: 0 refuses a program not as released, with its
// WARNING, the cue and a line on the screen.
int16_t vault_check_program(const char* path);
// A part in the library that is not in the release (for a request's answer).
int16_t vault_not_released(const char* part);
// A reception from NC index nc (0 to 3) is in place under RECEIVEDIR,
// stored or kept apart: path is its file as the station names it.
void vault_reception_stored(int16_t nc, const char* path);
// An audit line appended to audit.txt, as written; reception says whether
// it is a reception's record, nc its NC numbered 1 to 4.
void vault_audit_written(const char* line, bool reception, int16_t nc);
