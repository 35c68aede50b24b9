// The vault: a library of 32,000 programs (about 100 MB) on Git. A first
// clone and catalogue; a release of 100 changed files taken by a sync and
// the catalogue rebuilt, against git fetch + git merge --ff-only + the same
// rebuild alone on a plain clone; the processor time of a part-screen key
// while a sync runs; the real station idle with a vault against without.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "audit/audit_record.h"
#include "bench.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/keys.h"
#include "pc/host/test_host.h"
#include "pc/host/vault_client.h"
#include "pc/pc.h"
#include "pc/vault.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "station/station.h"
#include "vault/git_run.h"
#include "vault/station_vault.h"
#include "vault/vault_office.h"

namespace {

namespace fs = std::filesystem;

// path_of puts a hundred programs in each folder, so this count makes 320 folders, g000 to g319.
constexpr int PROGRAMS = 32000;
// The changed programs are numbers 0 to 99, which path_of puts together in folder g000.
// foreground_line_use catalogues that same folder.
constexpr int CHANGED = 100;

// Prints the reason of a failure and hands back the result. Setup steps chain these calls with ||
// so that the first failure skips the rest.
bool git_ok(const std::string& dir, std::vector<std::string> args) {
    vault::GitResult r = vault::git(dir, std::move(args));
    if (!r.ok()) std::printf("vault: git failed: %s\n", r.reason().c_str());
    return r.ok();
}

// The text depends on nothing but the two arguments, so the same pair gives the same bytes again.
// The revision goes into the X decimals of all 120 block lines: i=5, b=2, revision=1 gives "N0020
// G01 X007.001 Y002.5 F102". O numbers repeat after 9000 programs (0 and 9000 are both O1000),
// while the P- name stays unique.
std::string program(int i, int revision) {
    std::string p = "%\r\nO" + std::to_string(1000 + i % 9000) + " (P-" + std::to_string(i) + ")\r\n";
    char line[48];
    for (int b = 0; b < 120; ++b) {
        // Each line is 32 bytes with its CR LF as long as the revision has at most three digits,
        // which fits the buffer.
        std::snprintf(line, sizeof line, "N%04d G01 X%03d.%03d Y%03d.5 F%d\r\n", b * 10, (i + b) % 997, revision, b, 100 + b);
        p += line;
    }
    return p + "M30\r\n%\r\n";
}

// Program 12345 becomes progs/g123/p12345.nc. office_release builds its list of paths with this
// too, so the names it releases match the files written.
std::string path_of(int i) {
    char p[48];
    std::snprintf(p, sizeof p, "progs/g%03d/p%05d.nc", i / 100, i);
    return p;
}

// Writes the programs from "from" up to but not including "to", replacing files that are already
// there.
void write_programs(const fs::path& seed, int from, int to, int revision) {
    for (int i = from; i < to; ++i) {
        fs::path f = seed / path_of(i);
        // The folder is made at the first program of each hundred, and also at the start of the
        // range, which may lie inside a folder.
        if (i % 100 == 0 || i == from) fs::create_directories(f.parent_path());
        std::ofstream(f, std::ios::binary) << program(i, revision);
    }
}

// The catalogue as a restart with REBUILD builds it, in the folder given.
double rebuild_catalogue_s(const fs::path& station) {
    // This changes the working directory of the whole process and leaves it changed.
    // run_vault_bench therefore saves the old one and restores it at the end.
    fs::current_path(station);
    // The old file and the catalogue in memory go before the clock starts, so their removal is not
    // timed. On a first run there is no file, and remove then just returns false.
    fs::remove("parts.ini");
    free_part_catalogue();
    const double t0 = wall_s();
    scan_part_paths();
    load_part_catalogue();
    sort_part_catalogue();
    return wall_s() - t0;
}

// Tests the condition before the clock, so it is tested at least once, and then sleeps 2 ms
// between tests. The condition is a plain function pointer, so a lambda passed here cannot capture
// anything.
bool wait_for(bool (*done)(), double seconds) {
    const double end = wall_s() + seconds;
    while (!done()) {
        if (wall_s() > end) return false;
        usleep(2000);
    }
    return true;
}

// A sync that finds a release and takes it, on the worker.
double sync_and_take_s() {
    // Two waits in a fixed order: take_release is called only once a release is seen waiting, and
    // the time ends when the take is no longer running. Each wait has 600 s, and -1 means that one
    // of them ran out.
    const double t0 = wall_s();
    vault_client()->sync_now();
    if (!wait_for([] { return vault_client()->release_waiting() == 1; }, 600)) return -1;
    vault_client()->take_release();
    if (!wait_for([] { return vault_client()->taking_release() == 0; }, 600)) return -1;
    return wall_s() - t0;
}

// The office changes CHANGED programs on main and releases them.
bool office_release(const fs::path& seed, int revision) {
    // The revision must differ from the one last committed. Otherwise the files come out the same,
    // git commit finds nothing to commit and fails, and no release is made. The callers use 1, 3
    // and 5 after the library's 0.
    write_programs(seed, 0, CHANGED, revision);
    // autocrlf is off so that the CR LF line ends go into Git as they are. The commit names no
    // author here and relies on the user.name and user.email that run_vault_bench stored in the
    // seed.
    if (!git_ok(seed, {"-c", "core.autocrlf=false", "add", "-A"}) ||
        !git_ok(seed, {"commit", "-q", "-m", "100 programs changed"}) || !git_ok(seed, {"push", "-q", "origin", "main"}))
        return false;
    vault::OfficeRepo repo;
    std::string error;
    if (!vault::office_open(seed, &repo, &error)) return false;
    std::vector<std::string> paths;
    for (int i = 0; i < CHANGED; ++i) paths.push_back(path_of(i));
    vault::OfficeResult r = vault::office_release(repo, paths, {"Bench", "bench@shop"}, "100 programs");
    if (!r.ok) std::printf("vault: release failed: %s\n", r.error.c_str());
    return r.ok;
}

// The release is made before sync_now, so the worker has something to fetch while the keys are
// measured. The catalogue must already be loaded, because the part list is built from it.
void key_during_sync(const fs::path& ours, const fs::path& seed) {
    fs::current_path(ours);
    if (!office_release(seed, 3)) return;
    current_nc = 0;
    build_nc_part_list();
    draw_frame();
    std::vector<double> keys;
    vault_client()->sync_now();
    const double t0 = wall_s();
    // Keys the part screen handles and repaints while the worker fetches,
    // with what the idle pass asks of the vault each time.
    test_host_script([&] {
        const int16_t typed[] = {'P', '-', '1', KEY_BACKSPACE, KEY_DOWN, KEY_PGDN, KEY_END, KEY_HOME};
        size_t k = 0;
        // Goes round the eight keys until the worker reports a release waiting, so the number of
        // samples depends on how long the fetch takes. The 600 s limit ends the loop if no release
        // arrives.
        while (!vault_client()->release_waiting() && wall_s() - t0 < 600) {
            int16_t outcome = 0;
            // This is the processor time of the calling thread, so the worker's own fetching and
            // any time spent waiting do not count towards a key.
            const double c0 = thread_cpu_us();
            vault_service();
            (void)vault_release_due();
            handle_part_key(typed[k++ % (sizeof typed / sizeof typed[0])], &outcome);
            repaint_part_list();
            keys.push_back(thread_cpu_us() - c0);
            // Puts the screen back to level 0 with nothing typed, so the same keys can be repeated
            // for as long as the sync lasts.
            if (part_screen.level > 2) part_screen.level = 0, part_screen.typed[0] = 0;
        }
    });
    test_host_type_key(KEY_ESC);
    select_part();
    const double sync_s = wall_s() - t0;
    std::sort(keys.begin(), keys.end());
    // Without samples there is no last element to print and the mean would divide by zero.
    if (keys.empty()) {
        std::printf("vault: no key measured during the sync\n");
        return;
    }
    double total = 0;
    for (double k : keys) total += k;
    // The samples are sorted, so the 99% figure is picked by index: of 200 keys it is number 198
    // counted from 0, the second largest. The index stays below the size even with a single key.
    std::printf("vault: a part-screen key during a sync (%.2f s, %zu keys): mean %.1f us, 99%% %.1f us, max %.1f us "
                "of the station thread's processor time (budget 1000 us)\n",
                sync_s, keys.size(), total / double(keys.size()), keys[keys.size() * 99 / 100], keys.back());
    vault_client()->take_release();
    wait_for([] { return vault_client()->taking_release() == 0; }, 600);
}

// The real station sends one program of the vault to ncsim on COM1 at
// 9600 7E1; with sync, the office releases 100 files as the transfer
// starts and the station's worker (VAULTSYNC 1) fetches them meanwhile.
// The line use ncsim measured, -1 when the run failed.
double foreground_line_use(const fs::path& dir, const fs::path& central, const fs::path& seed, bool sync,
                           int revision) {
    // Each of the two runs has its own folder, so settings, clone and report of one do not reach
    // the other.
    const fs::path work = dir / (sync ? "fg-sync" : "fg-quiet");
    fs::create_directories(work);
    if (!git_ok("", {"clone", "-q", "-b", "release", central, work / "vault"})) return -1;
    std::ofstream(work / "veldar.ini") << "NC1NAME=MILL\nNC1COMM=1\nNC2ENABLE=0\nNC3ENABLE=0\nNC4ENABLE=0\n"
                                          "SOUND=0\nERRLEVEL=1\nVAULT=vault\nVAULTSYNC=1\nSTATION=fg\n"
                                          "VAULTREMOTE=file://"
                                       << central.string() << "\n";
    // Only folder g000 is catalogued, which keeps the part list to 100 programs.
    std::ofstream(work / "paths.ini") << ":F:vault/progs/g000/*.nc\n";
    std::vector<pid_t> ncs;
    // Output still buffered at a fork would be copied into each child and could be printed more
    // than once.
    std::fflush(stdout);
    // Four simulators are started though the settings enable only NC1. Only the first has the line
    // set to 9600 7E1 and writes the report that is read below.
    for (int n = 1; n <= 4; ++n) {
        pid_t p = fork();
        if (p == 0) {
            const std::string link = (work / ("tty" + std::to_string(n))).string();
            const std::string report = (work / "ncsim.txt").string();
            if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
            if (n == 1)
                execl(NCSIM_BINARY, "ncsim", "--pty", "--link", link.c_str(), "--baud", "9600", "--framing", "7E1",
                      "--report", report.c_str(), "--programs", "1", "--parent-death", "--idle-timeout", "0",
                      static_cast<char*>(nullptr));
            else
                execl(NCSIM_BINARY, "ncsim", "--pty", "--link", link.c_str(), "--quiet", "--parent-death",
                      "--idle-timeout", "0", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the child without running the exit
            // handlers it inherited from the bench.
            _exit(127);
        }
        ncs.push_back(p);
    }
    int master = -1;
    const pid_t station = bench_start_station(work, &master);
    bench_drain_for(master, 3.0);
    // The only NC: its part screen at once. P-50 is one part of g000.
    const char keys[] = "P-50\x1b[B\r";
    // The keys are P-50, the terminal's cursor-down sequence and Enter. The terminating zero of
    // the string is not sent.
    if (write(master, keys, sizeof keys - 1) < 0) std::printf("vault: could not type\n");
    if (sync) office_release(seed, revision);
    double use = -1;
    const double end = wall_s() + 60;
    // The report is opened afresh each round, since ncsim may not have written it yet, and a
    // missing file simply gives no lines. Draining goes on meanwhile so that the station's screen
    // output does not fill the terminal. At 7E1 a character takes 10 bits, so 9600 baud carries
    // 960 a second and a program of about 3,900 bytes needs about 4 s of the 60.
    while (wall_s() < end) {
        bench_drain_for(master, 0.2);
        std::ifstream in(work / "ncsim.txt");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("throughput=", 0) == 0) use = std::atof(line.c_str() + 11);
        if (use >= 0) break;
    }
    // The station quits first, while its simulators are still running.
    if (!bench_quit_station(station, master, 1.0)) std::printf("vault: could not quit\n");
    bench_stop_ncs(ncs);
    return use;
}

}  // namespace

// The stages build on each other: the library is pushed, both stations clone it, and each later
// release adds a revision to the same seed and central repository.
void run_vault_bench() {
    char tmpl[] = "/tmp/veldar-bench-vault-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) return;
    const fs::path dir = d, seed = dir / "seed", central = dir / "central.git", ours = dir / "ours", ref = dir / "ref";
    const fs::path old = fs::current_path();
    std::printf("\nvault: %d programs\n", PROGRAMS);
    double t0 = wall_s();
    write_programs(seed, 0, PROGRAMS, 0);
    // This commit passes its author with -c because the seed has no stored identity yet. The last
    // push creates main and release at the same commit, so the first clones find a release branch.
    if (!git_ok("", {"init", "-q", "-b", "main", seed}) || !git_ok(seed, {"-c", "core.autocrlf=false", "add", "-A"}) ||
        !git_ok(seed, {"-c", "user.name=Bench", "-c", "user.email=bench@shop", "commit", "-q", "-m", "library"}) ||
        !git_ok("", {"init", "-q", "--bare", "-b", "main", central}) ||
        !git_ok(seed, {"remote", "add", "origin", central}) || !git_ok(seed, {"push", "-q", "origin", "main", "main:release"})) {
        fs::remove_all(dir);
        return;
    }
    git_ok(seed, {"config", "user.name", "Bench"});
    git_ok(seed, {"config", "user.email", "bench@shop"});
    uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(seed / "progs"))
        if (e.is_regular_file()) bytes += e.file_size();
    std::printf("vault: library of %.1f MB made and pushed in %.1f s\n", double(bytes) / 1e6, wall_s() - t0);

    // Both stations get the same paths.ini, so their catalogues scan the same tree and the two
    // rebuild times can be compared.
    for (const fs::path& station : {ours, ref}) {
        fs::create_directories(station);
        std::ofstream(station / "paths.ini") << ":F:vault/progs/*.nc\n";
    }
    test_host_install();
    reset_station_state();
    pc_install_vault(vault_client());
    fs::current_path(ours);
    std::ofstream("veldar.ini") << "SOUND=0\r\nERRLEVEL=6\r\nSTATION=bench\r\nVAULTSYNC=3600\r\nVAULT=" +
                                       (ours / "vault").string() + "\r\nVAULTREMOTE=file://" + central.string() + "\r\n";
    load_settings();

    // A first clone and catalogue: the station's own start of its vault.
    t0 = wall_s();
    vault_configure(AUDIT_HEADER_VAULT);
    const double first_take = sync_and_take_s();
    const double first_ours = wall_s() - t0 + rebuild_catalogue_s(ours);
    t0 = wall_s();
    git_ok("", {"clone", "-q", "-b", "release", std::string("file://") + central.string(), ref / "vault"});
    const double first_ref = wall_s() - t0 + rebuild_catalogue_s(ref);
    std::printf("vault: first clone and catalogue: %.2f s (the sync %.2f s), git clone and the same catalogue %.2f s: "
                "%.2f times\n",
                first_ours, first_take, first_ref, first_ref > 0 ? first_ours / first_ref : 0.0);

    // A release of 100 changed files.
    if (office_release(seed, 1)) {
        const double take = sync_and_take_s();
        const double ours_s = take + rebuild_catalogue_s(ours);
        t0 = wall_s();
        git_ok(ref / "vault", {"fetch", "-q", "origin"});
        git_ok(ref / "vault", {"merge", "-q", "--ff-only", "origin/release"});
        const double ref_git = wall_s() - t0;
        const double ref_s = ref_git + rebuild_catalogue_s(ref);
        std::printf("vault: a release of %d changed files: sync, take and catalogue %.2f s (the sync %.2f s); "
                    "git fetch + merge --ff-only %.2f s and the catalogue: %.2f s: %.2f times (budget 1.5)\n",
                    CHANGED, ours_s, take, ref_git, ref_s, ref_s > 0 ? ours_s / ref_s : 0.0);
    }
    key_during_sync(ours, seed);
    // The vault is stopped before its client is uninstalled. The NC's part list goes before the
    // catalogue because its entries point into it.
    vault_stop();
    pc_install_vault(nullptr);
    free_nc_part_list();
    free_part_catalogue();
    fs::current_path(old);

    // The quiet run makes no release, so its revision is not used. The second run passes 5, which
    // differs from the 3 that key_during_sync released.
    const double quiet = foreground_line_use(dir, central, seed, false, 0);
    const double during = foreground_line_use(dir, central, seed, true, 5);
    std::printf("vault: a foreground transfer at 9600 7E1: line use %.4f alone, %.4f while a release of %d files "
                "is fetched\n",
                quiet, during, CHANGED);

    // The real station idle at its menu, a small vault of its own beside it.
    const fs::path small = dir / "small";
    git_ok("", {"init", "-q", "--bare", "-b", "main", dir / "small.git"});
    write_programs(small, 0, 3, 0);
    git_ok("", {"init", "-q", "-b", "main", small});
    git_ok(small, {"add", "-A"});
    git_ok(small, {"-c", "user.name=Bench", "-c", "user.email=b@shop", "commit", "-q", "-m", "small"});
    git_ok(small, {"push", "-q", dir / "small.git", "main", "main:release"});
    // Both measurements go through the same function and differ only in the extra settings text,
    // so their difference is the share the vault adds. The shares are fractions of one core, hence
    // the factor of 100 in the print.
    const double plain = station_idle_share(dir, nullptr);
    const std::string with = "VAULT=vault\nVAULTSYNC=60\nSTATION=bench\nVAULTREMOTE=file://" + (dir / "small.git").string() + "\n";
    const double vaulted = station_idle_share(dir, nullptr, with.c_str());
    std::printf("vault: the station idle at its menu: %.3f%% of one core without VAULT, %.3f%% with VAULT and "
                "VAULTSYNC 60: %+.3f%% (budget +0.1%%)\n",
                100 * plain, 100 * vaulted, 100 * (vaulted - plain));
    std::error_code ec;
    // With an error code the removal does not throw when something cannot be deleted.
    fs::remove_all(dir, ec);
}
