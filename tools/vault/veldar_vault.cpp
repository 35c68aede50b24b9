// veldar-vault: the programmers' command on any clone of the shop's vault.
//   veldar-vault [-C DIR] [--author "NAME <EMAIL>"] VERB ARGS
// A thin front over the office library: plain text on standard output,
// errors on standard error, exit 0 on success (diff: 1 when they differ).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vault/git_run.h"
#include "vault/vault_office.h"

namespace {

// Reads the command line in two passes, opens the vault clone and hands one command to the office
// library, then prints its result. The first pass takes the options common to all commands, the
// second those of the command itself and its operands. Commands that only read first try to fetch
// and carry on with the clone as it is if that fails. Those that change the vault need a reason
// and an author. Errors leave through fail with status 2, which keeps 1 free for a diff that found
// differences.
const char USAGE[] =
    "usage: veldar-vault [-C DIR] [--author \"NAME <EMAIL>\"] COMMAND\n"
    "  pending                               receptions not yet accepted or rejected\n"
    "  diff RECEPTION [--against PATH] [-N]  a reception against the library program\n"
    "  diff REV:PATH REV:PATH [-N]           any two revisions (-N: N words do not count)\n"
    "  accept RECEPTION [--as PATH] -m REASON\n"
    "  reject RECEPTION -m REASON\n"
    "  release PATH... -m REASON             take files from main onto the release\n"
    "  history PATH                          revisions, and which machine got which when\n";

// Returns the status instead of exiting, so main can write "return fail(...)" and its local
// objects are still destroyed.
int fail(const std::string& what) {
    std::fprintf(stderr, "veldar-vault: %s\n", what.c_str());
    return 2;
}

// NAME <EMAIL>, or NAME alone.
vault::Author parse_author(const std::string& s) {
    vault::Author a;
    // The first '<' and the last '>' bound the email: "Shop Floor <floor>" gives the name "Shop
    // Floor" and the email "floor". If either is missing or they stand in the wrong order, the
    // whole text becomes the name and the email stays empty.
    size_t lt = s.find('<'), gt = s.rfind('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
        a.name = s.substr(0, lt);
        while (!a.name.empty() && a.name.back() == ' ') a.name.pop_back();
        a.email = s.substr(lt + 1, gt - lt - 1);
    } else {
        a.name = s;
    }
    return a;
}

vault::Author author_of(const vault::OfficeRepo& repo, const std::string& given) {
    // A given author replaces the configured one entirely: with a name alone, the email is left
    // empty and not filled in from git.
    if (!given.empty()) return parse_author(given);
    vault::Author a;
    // Asked in the clone's own directory, so a setting made for that clone counts. git ends its
    // output with a newline, which must not get into the name.
    a.name = vault::trimmed(vault::git(repo.dir, {"config", "user.name"}).out);
    a.email = vault::trimmed(vault::git(repo.dir, {"config", "user.email"}).out);
    return a;
}

void print_diff(const vault::Diff& d) {
    std::printf("--- %s\n+++ %s\n", d.left.empty() ? "(nothing in the library)" : d.left.c_str(), d.right.c_str());
    // Changed lines with two lines of context either side.
    const size_t n = d.lines.size();
    std::vector<bool> shown(n, false);
    // A change at index 10 marks 8 to 12, and overlapping ranges simply merge. The test for i >= 2
    // is needed because size_t would wrap below zero: a change at index 1 marks 0 to 3.
    for (size_t i = 0; i < n; ++i)
        if (d.lines[i].kind != ' ')
            for (size_t j = i >= 2 ? i - 2 : 0; j < n && j <= i + 2; ++j) shown[j] = true;
    bool gap = false;
    for (size_t i = 0; i < n; ++i) {
        if (!shown[i]) {
            gap = true;
            continue;
        }
        // Printed only when a shown line follows, so a run of hidden lines gives a single "..."
        // and hidden lines at the very end give none.
        if (gap) std::printf("...\n");
        gap = false;
        const vault::DiffLine& l = d.lines[i];
        // An added line exists only on the right; removed and unchanged lines carry their number
        // on the left.
        const int number = l.kind == '+' ? l.right_line : l.left_line;
        std::printf("%c%6d  %s\n", l.kind, number, l.text.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = ".", author_text;
    std::vector<std::string> args;
    // These options may stand before or after the command. One that lacks its value as the last
    // word falls through to args; behind a command, the second pass then refuses it as unknown.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-C" && i + 1 < argc) dir = argv[++i];
        else if (a == "--author" && i + 1 < argc) author_text = argv[++i];
        else if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else args.push_back(a);
    }
    if (args.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string verb = args[0];
    // The verb's own options.
    std::string reason, as_path, against;
    // Kept apart from the text, so that leaving out -m can be told from giving an empty reason.
    bool have_reason = false;
    vault::DiffOptions options;
    std::vector<std::string> operands;
    for (size_t i = 1; i < args.size(); ++i) {
        // The comma keeps both assignments under the one if.
        if (args[i] == "-m" && i + 1 < args.size()) reason = args[++i], have_reason = true;
        else if (args[i] == "--as" && i + 1 < args.size()) as_path = args[++i];
        else if (args[i] == "--against" && i + 1 < args.size()) against = args[++i];
        else if (args[i] == "-N") options.ignore_sequence = true;
        else if (args[i].size() > 1 && args[i][0] == '-') return fail("unknown option " + args[i] + "\n" + USAGE);
        else operands.push_back(args[i]);
    }

    vault::OfficeRepo repo;
    std::string error;
    if (!vault::office_open(dir, &repo, &error)) return fail(error);
    const bool reads = verb == "pending" || verb == "diff" || verb == "history";
    // A failed fetch is only a warning, so the clone can still be read without its remote. The
    // changing commands do not fetch here.
    if (reads && !vault::office_fetch(repo, &error))
        std::fprintf(stderr, "veldar-vault: %s; showing this clone as it is\n", error.c_str());

    if (verb == "pending") {
        std::vector<vault::Reception> list;
        if (!vault::office_pending(repo, &list, &error)) return fail(error);
        for (const vault::Reception& c : list) {
            // The order matters: without a library program there is nothing to compare with, so
            // differs is looked at only when a path is set.
            const char* state = c.library_path.empty() ? "new" : c.differs ? "differs" : "same";
            std::printf("%s  %s  nc%d  %s  %s  %s  %s  %s  %s\n", c.id.c_str(), c.station.c_str(), c.nc,
                        c.nc_name.c_str(), c.time.c_str(), c.file.c_str(),
                        c.o_number.empty() ? "-" : c.o_number.c_str(),
                        c.library_path.empty() ? "-" : c.library_path.c_str(), state);
        }
        return 0;
    }
    if (verb == "diff") {
        vault::Diff d;
        bool ok = false;
        // The number of operands picks the kind of diff. --against has an effect only with a
        // single reception.
        if (operands.size() == 1) ok = vault::office_diff_reception(repo, operands[0], against, options, &d, &error);
        else if (operands.size() == 2) ok = vault::office_diff_revisions(repo, operands[0], operands[1], options, &d, &error);
        else return fail("diff takes a reception, or two REV:PATH");
        if (!ok) return fail(error);
        print_diff(d);
        return d.differs ? 1 : 0;
    }
    if (verb == "history") {
        if (operands.size() != 1) return fail("history takes one PATH");
        vault::History h;
        if (!vault::office_history(repo, operands[0], &h, &error)) return fail(error);
        for (const vault::Revision& v : h.revisions)
            std::printf("%s  %-7s  %s  %s%s  %s%s\n", v.commit.substr(0, 12).c_str(), v.branch.c_str(), v.time.c_str(),
                        v.author.c_str(), v.email.empty() ? "" : (" <" + v.email + ">").c_str(), v.reason.c_str(),
                        v.removed ? " (removed)" : "");
        if (!h.deliveries.empty()) std::printf("\nSent:\n");
        for (const vault::AuditEntry& e : h.deliveries)
            std::printf("%s  %s  nc%d %s  revision %s  %s\n", e.start.c_str(), e.station.c_str(), e.nc,
                        e.nc_name.c_str(), e.revision.empty() ? "-" : e.revision.substr(0, 12).c_str(),
                        e.outcome.c_str());
        return 0;
    }
    if (verb == "accept" || verb == "reject" || verb == "release") {
        // Checked before the author is looked up and before the library is called, so nothing
        // changes without a reason.
        if (!have_reason) return fail(verb + " needs a reason: -m REASON");
        const vault::Author author = author_of(repo, author_text);
        vault::OfficeResult r;
        if (verb == "release") {
            if (operands.empty()) return fail("release takes one PATH or more");
            // All paths go in one call and give one result, so a single commit is printed however
            // many files are released.
            r = vault::office_release(repo, operands, author, reason);
        } else {
            if (operands.size() != 1) return fail(verb + " takes one RECEPTION");
            r = verb == "accept" ? vault::office_accept(repo, operands[0], as_path, author, reason)
                                 : vault::office_reject(repo, operands[0], author, reason);
        }
        if (!r.ok) return fail(r.error);
        std::printf("%s %s\n", verb == "accept" ? "accepted" : verb == "reject" ? "rejected" : "released",
                    r.commit.substr(0, 12).c_str());
        return 0;
    }
    return fail("unknown command " + verb + "\n" + USAGE);
}
