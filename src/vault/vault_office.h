// The office's side of the vault: what a programmer does with the programs
// the machines sent back and with the releases, on any clone of the shop's
// library (or on the central bare repository itself). The command
// veldar-vault is a thin front over these calls; the shop's web page links
// the same library. Each action is one plain Git commit with the author and
// reason given, made with Git's plumbing so that no working tree is touched,
// and pushed to the clone's remote when it has one (fetched again and made
// anew when another office pushed first).
//
// Branches of the vault:
//   main               the library: accepted programs, drafts
//   release            what the stations serve (VAULTBRANCH), taken file by file from main
//   received/STATION   a station's receptions, one commit each, file STATION/ncN/NAME
//   audit/STATION      a station's audit records, one file audit.txt, append-only
// A decision about a reception is a commit on main whose message ends with
// the trailer "Accepted-Reception: <commit>" or "Rejected-Reception: <commit>"
// (a rejection changes no file). A reception is pending while no commit on
// main names it.
//
// Every call is synchronous, runs git as child processes (argv, never a
// shell) and may take as long as the remote does; call it from a thread that
// may wait. Calls on the same repository from several threads are safe: refs
// move only by compare-and-swap and pushes that lose a race are retried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vault {

struct Author {
    std::string name;   // required
    std::string email;  // may be empty
};

// A repository the office works on.
struct OfficeRepo {
    std::string dir;                         // the clone's folder (its working tree or its .git, or a bare repository)
    std::string remote = "origin";           // fetched before and pushed after each action; empty: none
    std::string main_branch = "main";
    std::string release_branch = "release";  // as the stations' VAULTBRANCH
};

// Opens dir: checks it is a Git repository and whether it has the remote
// (a clone without one works on its own branches). false with *error.
bool office_open(const std::string& dir, OfficeRepo* repo, std::string* error);

// Brings the remote's branches in (main, release, received/*, audit/*).
// No remote: nothing to do, true.
bool office_fetch(const OfficeRepo& repo, std::string* error);

// One program a machine sent back: one commit on received/STATION.
struct Reception {
    std::string commit;      // full commit id on the import branch: the reception's identity
    std::string id;          // its first 12 hex digits, as the command shows and takes it
    std::string station;
    int nc = 0;              // 1 to 4
    std::string nc_name;     // the commit's author
    std::string file;        // file name as received
    std::string path;        // STATION/ncN/NAME on the import branch
    std::string time;        // commit time, "YYYY-MM-DD HH:MM:SS" local
    std::string message;     // the station log's reception line
    std::string o_number;    // "O1234" from the program's header; empty when none
    std::string library_path;  // the program on main with that O number; empty when none
    bool differs = false;      // against library_path by the compare's rules (true when none)
    std::string decision;      // "", "accepted" or "rejected"
    std::string decision_commit;
};

// The receptions no commit on main has decided, oldest first, by station
// and NC.
bool office_pending(const OfficeRepo& repo, std::vector<Reception>* out, std::string* error);
// Every reception, decided or not (decision says which), oldest first.
bool office_receptions(const OfficeRepo& repo, std::vector<Reception>* out, std::string* error);
// One reception by its id (any unique prefix of the commit, 7 digits at
// least) or by its path STATION/ncN/NAME (the newest there).
bool office_find_reception(const OfficeRepo& repo, const std::string& which, Reception* out, std::string* error);

struct DiffOptions {
    bool ignore_sequence = false;  // N words do not count
};
struct DiffLine {
    char kind = ' ';   // ' ' same, '-' only on the left (library), '+' only on the right
    int left_line = 0;   // numbered as in each file from 1; 0 when not on that side
    int right_line = 0;
    std::string text;    // the line as stored, without its line end
};
struct Diff {
    std::string left;   // "REV:PATH" of each side as compared
    std::string right;
    bool differs = false;
    std::vector<DiffLine> lines;  // every line of both, in order (context is the caller's choice)
};
// A reception against the library program of its O number (or against
// library_path when given, a path on main).
bool office_diff_reception(const OfficeRepo& repo, const std::string& which, const std::string& library_path,
                           const DiffOptions& options, Diff* out, std::string* error);
// Any two revisions, each "REV:PATH" (REV a branch, tag or commit).
bool office_diff_revisions(const OfficeRepo& repo, const std::string& left, const std::string& right,
                           const DiffOptions& options, Diff* out, std::string* error);
// Line-end style, leader, blanks at line ends, empty lines and '%' alone do
// not count, as the station's compare; the lines are compared as normalised.
Diff diff_texts(const std::string& left, const std::string& right, const DiffOptions& options);

// What an action made.
struct OfficeResult {
    bool ok = false;
    std::string error;   // why not, one line
    std::string commit;  // the new commit
};

// Takes a reception into main, its bytes as received, at as_path when given,
// else at the library program of its O number; the reason is the message.
OfficeResult office_accept(const OfficeRepo& repo, const std::string& which, const std::string& as_path,
                           const Author& author, const std::string& reason);
// Marks a reception done without taking it.
OfficeResult office_reject(const OfficeRepo& repo, const std::string& which, const Author& author,
                           const std::string& reason);
// Takes these files as they are on main onto the release branch (a file
// gone from main goes from the release); one commit for them all.
OfficeResult office_release(const OfficeRepo& repo, const std::vector<std::string>& paths, const Author& author,
                            const std::string& reason);

// One revision of a library program.
struct Revision {
    std::string commit;
    std::string branch;  // "main" or the release branch (a commit on both shows once, as the release)
    std::string author;
    std::string email;
    std::string time;    // "YYYY-MM-DD HH:MM:SS" local
    std::string reason;  // the commit message's first line
    bool removed = false;
};

// One record of a station's audit branch, with the fields of audit.txt.
struct AuditEntry {
    std::string station;
    std::string kind;      // "send" or "receive"
    std::string start;
    std::string end;
    int nc = 0;
    std::string nc_name;
    std::string part;
    std::string file;      // the file as that station names it
    std::string sha256;
    std::string outcome;   // "finished", "refused", ...
    std::string revision;  // the release commit sent (a reception: its import commit); may be empty
    std::vector<std::pair<std::string, std::string>> fields;  // every field by name, as written
};

struct History {
    std::vector<Revision> revisions;    // newest first
    std::vector<AuditEntry> deliveries;  // sends of this program by every station, newest first
};
// Every revision of path on main and on the release, and which machine got
// which revision when.
bool office_history(const OfficeRepo& repo, const std::string& path, History* out, std::string* error);

// The revisions alone, as in a history.
bool office_revisions(const OfficeRepo& repo, const std::string& path, std::vector<Revision>* out,
                      std::string* error);
// Whether a station's record is of this library path: the station names
// the file inside its clone (its path's end, at a folder boundary, DOS
// separators likely).
bool audit_names_path(const AuditEntry& e, const std::string& path);

// Every station's audit records, newest first; station empty: all of them.
bool office_audit(const OfficeRepo& repo, const std::string& station, std::vector<AuditEntry>* out,
                  std::string* error);

}  // namespace vault
