// A program's history beside a long audit: 100,000 records on a station's
// audit branch, 1,000 programs sent in turn, and the history of one of them
// asked for as the office command and the shop's Programs page ask.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench.h"
#include "vault/git_commit.h"
#include "vault/git_run.h"
#include "vault/vault_office.h"

namespace fs = std::filesystem;

void run_vault_history_bench() {
    // REVISIONS counts the commits on main. The first adds all the programs and the other 19
    // change only p0007, the program whose history is asked for.
    constexpr int RECORDS = 100000, PROGRAMS = 1000, REVISIONS = 20;
    char tmpl[] = "/tmp/veldar-bench-history-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) return;
    const fs::path dir = d, central = dir / "central.git";
    std::printf("\nvault-history: %d audit records, %d programs\n", RECORDS, PROGRAMS);
    vault::git("", {"init", "-q", "--bare", "-b", "main", central});
    std::string error, tip;
    const vault::Identity who{"Bench", "bench@shop"};
    for (int r = 0; r < REVISIONS; ++r) {
        std::vector<vault::PathChange> changes;
        // Round 0 runs over programs 0 to 999, later rounds over 7 alone. The round number goes
        // into the X word, so each round gives p0007 new content.
        for (int p = (r == 0 ? 0 : 7); p < (r == 0 ? PROGRAMS : 8); ++p) {
            char path[40];
            std::snprintf(path, sizeof path, "progs/p%04d.nc", p);
            changes.push_back({path, vault::write_blob(central, "%\nO" + std::to_string(1000 + p) + "\nG01 X" +
                                                                    std::to_string(r) + "\nM30\n%\n", &error)});
        }
        // tip is empty in the first round and then holds the previous commit, which chains the
        // revisions. move_ref is also given the old tip, so tip may only advance after it.
        const std::string c = vault::make_commit(central, tip, changes, who, who, "revision " + std::to_string(r), true, &error);
        vault::move_ref(central, "refs/heads/main", c, tip, &error);
        tip = c;
    }
    vault::git(central, {"update-ref", "refs/heads/release", tip});
    std::string audit =
        "kind\tstart\tend\tnc\tnc_name\tcom\tpart\tfile\tsize\tsha256\tbytes\txoffs\tlongest_hold_ms\tcheck\tcompare\toutcome\trevision\r\n";
    char line[400];
    for (int i = 0; i < RECORDS; ++i) {
        // A row has the same 17 tab-separated columns as the header, with compare left empty. Row
        // 90061 falls on day 21 of month 11 at 13:01, and days stop at 28 so that they exist in
        // every month. Program 7 comes up at rows 7, 1007 and so on, 100 times, all of them sends
        // because only rows ending in 9 are receives.
        std::snprintf(line, sizeof line,
                      "%s\t2026-%02d-%02d %02d:%02d:00\t2026-%02d-%02d %02d:%02d:09\t%d\tNC%d\t%d\tP%04d\tvault\\progs\\p%04d.nc\t40\t"
                      "%064d\t40\t0\t0\t0\t\tfinished\t%s\r\n",
                      i % 10 == 9 ? "receive" : "send", 1 + i / 9000 % 12, 1 + i / 300 % 28, i / 60 % 24, i % 60,
                      1 + i / 9000 % 12, 1 + i / 300 % 28, i / 60 % 24, i % 60, 1 + i % 4, 1 + i % 4, 1 + i % 4,
                      i % PROGRAMS, i % PROGRAMS, i, tip.c_str());
        audit += line;
    }
    // All the records go into one file in a single commit without a parent, on a branch separate
    // from main.
    const std::string blob = vault::write_blob(central, audit, &error);
    const std::string c = vault::make_commit(central, "", {{"audit.txt", blob}}, who, who, "audit", true, &error);
    vault::move_ref(central, "refs/heads/audit/hall-1", c, "", &error);

    vault::OfficeRepo repo;
    if (!vault::office_open(central, &repo, &error)) {
        std::printf("vault-history: %s\n", error.c_str());
        return;
    }
    std::vector<double> ms;
    vault::History h;
    // The same question is asked seven times into the same History, and the counts printed below
    // are those of the last run. After sorting, index 3 is the median, which one slow run does not
    // move.
    for (int i = 0; i < 7; ++i) {
        const double t0 = wall_s();
        vault::office_history(repo, "progs/p0007.nc", &h, &error);
        ms.push_back((wall_s() - t0) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("vault-history: the history of a program of %zu revisions and %zu sends: median %.0f ms, max %.0f ms\n",
                h.revisions.size(), h.deliveries.size(), ms[ms.size() / 2], ms.back());
    std::error_code ec;
    fs::remove_all(dir, ec);
}
