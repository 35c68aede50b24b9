// The office's side of the vault on real Git: a central bare repository, a
// station's receptions on its received/ branch, and the programmer's
// decisions, releases and history as plain commits any Git client shows.
#include <thread>

#include "vault/git_commit.h"
#include "vault/vault_office.h"
#include "vault_support.h"

namespace {

const std::string BRACKET = "%\r\nO1234 (BRACKET)\r\nN10 G00 X0 Y0\r\nN20 G01 X10\r\nM30\r\n%\r\n";

class VaultOfficeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_git()) GTEST_SKIP() << "git is not installed";
        central_ = dir_ / "central.git";
        make_central(central_, dir_ / "seed", {{"progs/bracket.nc", BRACKET}, {"progs/cover.nc", "%\nO2000\nM30\n%\n"}});
        office_ = clone("office");
    }
    std::string clone(const std::string& name) {
        git_out("", {"clone", "-q", central_, dir_ / name});
        return dir_ / name;
    }
    // What a station pushes for one reception: a commit on received/STATION.
    std::string punch(const std::string& station, int nc, const std::string& file, const std::string& bytes,
                      const std::string& nc_name = "MILL-A") {
        const std::string st = dir_ / ("station-" + station);
        if (!file_exists(st)) git_out("", {"init", "-q", "--bare", st});
        std::string error;
        const std::string blob = vault::write_blob(st, bytes, &error);
        const std::string ref = "refs/heads/received/" + station;
        const std::string tip = vault::resolve_commit(st, ref);
        const std::string commit = vault::make_commit(st, tip, {{station + "/nc" + std::to_string(nc) + "/" + file, blob}},
                                                      {nc_name, ""}, {station, ""},
                                                      "Received " + file + " from \"" + nc_name + "\"", true, &error);
        EXPECT_FALSE(commit.empty()) << error;
        EXPECT_TRUE(vault::move_ref(st, ref, commit, tip, &error)) << error;
        git_out(st, {"push", "-q", central_, ref + ":" + ref});
        return commit;
    }
    vault::OfficeRepo open(const std::string& dir) {
        vault::OfficeRepo repo;
        std::string error;
        EXPECT_TRUE(vault::office_open(dir, &repo, &error)) << error;
        // What a page or the command shows, it fetches first.
        EXPECT_TRUE(vault::office_fetch(repo, &error)) << error;
        return repo;
    }
    std::string central_file(const std::string& rev_path) {
        std::string bytes;
        vault::read_blob(central_, rev_path, &bytes);
        return bytes;
    }

    TempDir dir_;
    std::string central_, office_;
    const vault::Author ann_{"Ann Office", "ann@shop"};
};

TEST_F(VaultOfficeTest, pending_receptions_by_station_and_nc_with_their_library_program) {
    punch("st2", 1, "o1234.nc", BRACKET);
    const std::string changed = punch("st1", 2, "o1234.nc", "%\nO1234 (BRACKET)\nN10 G00 X5 Y0\nN20 G01 X10\nM30\n%\n", "MILL-B");
    punch("st1", 1, "o777.nc", "%\nO0777\nM30\n%\n");
    std::vector<vault::Reception> list;
    std::string error;
    ASSERT_TRUE(vault::office_pending(open(office_), &list, &error)) << error;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].station, "st1");
    EXPECT_EQ(list[0].nc, 1);
    EXPECT_EQ(list[0].o_number, "O777");
    EXPECT_EQ(list[0].library_path, "");  // a program the library does not have
    EXPECT_EQ(list[1].commit, changed);
    EXPECT_EQ(list[1].nc_name, "MILL-B");
    EXPECT_EQ(list[1].path, "st1/nc2/o1234.nc");
    EXPECT_EQ(list[1].library_path, "progs/bracket.nc");
    EXPECT_TRUE(list[1].differs);
    // Other line ends and no sequence of blanks make no difference.
    EXPECT_EQ(list[2].station, "st2");
    EXPECT_FALSE(list[2].differs);
}

// Git C-quotes names with quotes, backslashes, control characters or bytes
// from 0x80 unless asked for NUL-separated lists: every name comes back as stored.
TEST_F(VaultOfficeTest, names_come_back_as_stored_whatever_bytes_they_hold) {
    const std::vector<std::string> names = {"m\xc3\xbcller.nc", "a\"b.nc", "\"quoted\".nc", "back\\slash.nc",
                                            "tab\there.nc", "line\nend.nc"};
    for (const std::string& name : names) punch("st1", 1, name, "%\nO1234 (BRACKET)\nM30\n%\n");
    std::vector<vault::Reception> list;
    std::string error;
    vault::OfficeRepo repo = open(office_);
    ASSERT_TRUE(vault::office_pending(repo, &list, &error)) << error;
    ASSERT_EQ(list.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(list[i].file, names[i]);
        EXPECT_EQ(list[i].path, "st1/nc1/" + names[i]);
        EXPECT_EQ(list[i].library_path, "progs/bracket.nc") << names[i];
    }
    vault::Reception found;
    ASSERT_TRUE(vault::office_find_reception(repo, "st1/nc1/" + names[0], &found, &error)) << error;
    vault::OfficeResult r = vault::office_accept(repo, list[1].id, "progs/gr\xc3\xbcn \"1\".nc", ann_, "kept");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(central_file("main:progs/gr\xc3\xbcn \"1\".nc"), "%\nO1234 (BRACKET)\nM30\n%\n");

    // The library's own names: an O number found under a name with a line
    // end, and a history of exactly the path asked for (no glob).
    const std::string work = clone("work");
    write_file(work + "/progs/odd\nname.nc", "%\nO5000\nM30\n%\n");
    write_file(work + "/progs/o1.nc", "%\nO6000\nM30\n%\n");
    write_file(work + "/progs/o[1].nc", "%\nO6001\nM30\n%\n");
    git_out(work, {"add", "-A"});
    git_out(work, {"commit", "-q", "-m", "odd names"});
    write_file(work + "/progs/o1.nc", "%\nO6000\nM02\n%\n");
    git_out(work, {"commit", "-q", "-am", "o1 changed"});
    git_out(work, {"push", "-q", "origin", "main"});
    punch("st2", 1, "o5000.nc", "%\nO5000\nM30\n%\n");
    repo = open(office_);
    ASSERT_TRUE(vault::office_pending(repo, &list, &error)) << error;
    ASSERT_EQ(list.back().station, "st2");
    EXPECT_EQ(list.back().library_path, "progs/odd\nname.nc");
    EXPECT_FALSE(list.back().differs);
    vault::History h;
    ASSERT_TRUE(vault::office_history(repo, "progs/o[1].nc", &h, &error)) << error;
    ASSERT_EQ(h.revisions.size(), 1u);
    EXPECT_EQ(h.revisions[0].reason, "odd names");
}

// The office reads a program's number as the station does: before the
// program's first block, past leader, '%', comments and a tape's header.
TEST_F(VaultOfficeTest, o_numbers_are_read_by_the_stations_rule) {
    struct Case {
        const char* file;
        const char* head;   // what the program starts with
        const char* number; // "" none
    } cases[] = {
        {"plain.nc", "%\nO4001 (A)\nM30\n", "O4001"},
        {"zeros.nc", "%\r\nO04002\r\nM30\r\n", "O4002"},
        {"iso.nc", "\x7f\x7f%\n:4003\nM30\n", "O4003"},
        {"tape.nc", "&HEADER LINE\n;a comment\n(another)\n\nO4004\nM30\n", "O4004"},
        {"after-comment.nc", "(SETUP) O4005\nM30\n", "O4005"},
        {"glued.nc", "%O4006(GLUED)\nM30\n", "O4006"},
        {"block-first.nc", "%\nG90 G54\nO4007\nM30\n", ""},        // a subprogram's O after the main's first block
        {"word.nc", "%\nOFFSET G10\nO4008\nM30\n", ""},           // a word starting with O is a block
    };
    const std::string work = clone("work");
    for (const Case& c : cases) write_file(work + "/lib/" + c.file, std::string(c.head) + "%\n");
    git_out(work, {"add", "-A"});
    git_out(work, {"commit", "-q", "-m", "heads"});
    git_out(work, {"push", "-q", "origin", "main"});
    for (const Case& c : cases) punch("st1", 1, c.file, c.head);
    std::vector<vault::Reception> list;
    std::string error;
    ASSERT_TRUE(vault::office_pending(open(office_), &list, &error)) << error;
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < list.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(list[i].o_number, c.number) << c.file;
        // The library's program of that number is found by the same reading.
        EXPECT_EQ(list[i].library_path, *c.number ? std::string("lib/") + c.file : "") << c.file;
    }
}

TEST_F(VaultOfficeTest, accept_takes_the_bytes_into_main_and_leaves_the_queue) {
    const std::string edited = "%\nO1234 (BRACKET)\nN10 G00 X5 Y0\nN20 G01 X10\nM30\n%\n";
    const std::string c = punch("st1", 1, "o1234.nc", edited);
    vault::OfficeResult r = vault::office_accept(open(office_), c.substr(0, 12), "", ann_, "X5 proven at the machine");
    ASSERT_TRUE(r.ok) << r.error;
    // On the central repository: main has the received bytes, the release not yet.
    EXPECT_EQ(central_file("main:progs/bracket.nc"), edited);
    EXPECT_EQ(central_file("release:progs/bracket.nc"), BRACKET);
    const std::string log = git_out(central_, {"log", "-1", "--format=%an <%ae>%n%s%n%b", "main"});
    EXPECT_NE(log.find("Ann Office <ann@shop>\nX5 proven at the machine"), std::string::npos) << log;
    EXPECT_NE(log.find("Accepted-Reception: " + c), std::string::npos) << log;

    std::vector<vault::Reception> list;
    std::string error;
    ASSERT_TRUE(vault::office_pending(open(office_), &list, &error));
    EXPECT_TRUE(list.empty());
    // Decided once only, whoever asks.
    vault::OfficeResult again = vault::office_reject(open(clone("office2")), c.substr(0, 12), ann_, "no");
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.error.find("accepted already"), std::string::npos) << again.error;
}

TEST_F(VaultOfficeTest, accept_as_a_new_path_and_reject_change_what_they_say) {
    const std::string fresh = punch("st1", 1, "o777.nc", "%\nO0777\nM30\n%\n");
    const std::string junk = punch("st1", 1, "o1234.nc", "%\nO1234\nG00 X999\n%\n");
    vault::OfficeRepo repo = open(office_);
    // No library program of its O number: it needs a path.
    vault::OfficeResult r = vault::office_accept(repo, fresh.substr(0, 12), "", ann_, "new");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("--as PATH"), std::string::npos) << r.error;
    r = vault::office_accept(repo, "st1/nc1/o777.nc", "progs/mill/o777.nc", ann_, "a new fixture program");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(central_file("main:progs/mill/o777.nc"), "%\nO0777\nM30\n%\n");
    const std::string main_before = vault::resolve_commit(central_, "main^{tree}");
    r = vault::office_reject(repo, junk.substr(0, 10), ann_, "crashed the fixture");
    ASSERT_TRUE(r.ok) << r.error;
    // A rejection is a commit that changes no file.
    EXPECT_EQ(vault::resolve_commit(central_, "main^{tree}"), main_before);
    EXPECT_EQ(central_file("main:progs/bracket.nc"), BRACKET);
    std::vector<vault::Reception> all;
    std::string error;
    ASSERT_TRUE(vault::office_receptions(repo, &all, &error));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].decision, "accepted");
    EXPECT_EQ(all[1].decision, "rejected");
}

TEST_F(VaultOfficeTest, bad_requests_are_refused_with_a_reason) {
    const std::string c = punch("st1", 1, "o1234.nc", BRACKET);
    vault::OfficeRepo repo = open(office_);
    struct Case {
        const char* what;
        vault::OfficeResult result;
        const char* says;
    } cases[] = {
        {"no reason", vault::office_reject(repo, c, ann_, "  "), "a reason is needed"},
        {"no author", vault::office_reject(repo, c, {"", "x@y"}, "why"), "an author name is needed"},
        {"a forged e-mail", vault::office_reject(repo, c, {"Eve", "e>\nAuthor: x"}, "why"), "an author name"},
        {"an unknown reception", vault::office_reject(repo, "0123456789ab", ann_, "why"), "no reception"},
        {"too short an id", vault::office_reject(repo, c.substr(0, 4), ann_, "why"), "7 hex digits"},
        {"a path out of the library", vault::office_accept(repo, c, "../etc/passwd", ann_, "why"), "not a path"},
        // A line end would add a second entry to the index the commit is made from.
        {"a path with a line end", vault::office_accept(repo, c, "progs/a.nc\n100644 x\tevil", ann_, "why"), "not a path"},
        {"a path that is an option", vault::office_release(repo, {"--all"}, ann_, "why"), "not a path"},
        {"a file not on main", vault::office_release(repo, {"progs/none.nc"}, ann_, "why"), "no such file on main"},
        {"nothing new", vault::office_release(repo, {"progs/bracket.nc"}, ann_, "why"), "nothing to release"},
    };
    for (const Case& k : cases) {
        EXPECT_FALSE(k.result.ok) << k.what;
        EXPECT_NE(k.result.error.find(k.says), std::string::npos) << k.what << ": " << k.result.error;
    }
    // Nothing of that reached the central repository.
    EXPECT_EQ(git_out(central_, {"rev-list", "--count", "main"}), "1\n");
}

TEST_F(VaultOfficeTest, release_takes_files_from_main_and_history_tells_who_got_which) {
    // A draft on main and a change; only the change is released.
    const std::string work = clone("work");
    write_file(work + "/progs/bracket.nc", "%\nO1234 (BRACKET)\nN10 G00 X1\nM30\n%\n");
    write_file(work + "/progs/draft.nc", "%\nO3000\nM30\n%\n");
    git_out(work, {"add", "-A"});
    git_out(work, {"commit", "-q", "-m", "bracket X1, a draft"});
    git_out(work, {"push", "-q", "origin", "main"});
    vault::OfficeResult r = vault::office_release(open(office_), {"progs/bracket.nc"}, ann_, "X1 for all mills");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(central_file("release:progs/bracket.nc"), "%\nO1234 (BRACKET)\nN10 G00 X1\nM30\n%\n");
    EXPECT_EQ(central_file("release:progs/draft.nc"), "");
    EXPECT_EQ(git_out(central_, {"log", "-1", "--format=%an|%s", "release"}), "Ann Office|X1 for all mills\n");

    // A station's audit branch: MILL-A got that revision.
    const std::string st = dir_ / "audit-st";
    git_out("", {"init", "-q", "--bare", st});
    std::string error;
    const std::string text = std::string(
        "kind\tstart\tend\tnc\tnc_name\tcom\tpart\tfile\tsize\tsha256\tbytes\txoffs\tlongest_hold_ms\tcheck\tcompare\toutcome\trevision\r\n"
        "send\t2027-01-05 10:00:00\t2027-01-05 10:00:09\t1\tMILL-A\t1\tBRACKET\tvault\\progs\\bracket.nc\t40\tab\t40\t0\t0\t0\t\tfinished\t") +
        r.commit + "\r\n"
        "send\t2027-01-05 11:00:00\t2027-01-05 11:00:09\t2\tMILL-B\t2\tCOVER\tvault/progs/cover.nc\t20\tcd\t20\t0\t0\t0\t\tfinished\t\r\n"
        // Not sends of progs/bracket.nc: another folder's file of that name, a reception.
        "send\t2027-01-05 12:00:00\t2027-01-05 12:00:09\t2\tMILL-B\t2\tBRACKET\tvault/xprogs/bracket.nc\t20\tcd\t20\t0\t0\t0\t\tfinished\t\r\n"
        "receive\t2027-01-05 13:00:00\t2027-01-05 13:00:09\t1\tMILL-A\t1\tBRACKET\tvault/progs/bracket.nc\t20\tcd\t20\t0\t0\t0\t\tfinished\t\r\n";
    const std::string blob = vault::write_blob(st, text, &error);
    const std::string commit = vault::make_commit(st, "", {{"audit.txt", blob}}, {"st1", ""}, {"st1", ""}, "audit: 2 records", true, &error);
    ASSERT_TRUE(vault::move_ref(st, "refs/heads/audit/st1", commit, "", &error)) << error;
    git_out(st, {"push", "-q", central_, "refs/heads/audit/st1:refs/heads/audit/st1"});

    vault::History h;
    ASSERT_TRUE(vault::office_history(open(office_), "progs/bracket.nc", &h, &error)) << error;
    ASSERT_EQ(h.revisions.size(), 3u);  // the release, the change on main, the first commit
    EXPECT_EQ(h.revisions[0].branch, "release");
    EXPECT_EQ(h.revisions[0].reason, "X1 for all mills");
    ASSERT_EQ(h.deliveries.size(), 1u);
    EXPECT_EQ(h.deliveries[0].station, "st1");
    EXPECT_EQ(h.deliveries[0].nc_name, "MILL-A");
    EXPECT_EQ(h.deliveries[0].revision, r.commit);
    EXPECT_EQ(h.deliveries[0].start, "2027-01-05 10:00:00");
}

TEST_F(VaultOfficeTest, on_the_central_bare_repository_itself_the_refs_move_in_place) {
    // As the shop's page on the server works: no clone, no remote.
    const std::string c = punch("st1", 1, "o1234.nc", "%\nO1234\nN10 G00 X5\nM30\n%\n");
    vault::OfficeRepo repo = open(central_);
    EXPECT_EQ(repo.remote, "");
    std::vector<vault::Reception> list;
    std::string error;
    ASSERT_TRUE(vault::office_pending(repo, &list, &error)) << error;
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(vault::office_accept(repo, c, "", ann_, "X5").ok);
    vault::OfficeResult r = vault::office_release(repo, {"progs/bracket.nc"}, ann_, "X5 out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(vault::resolve_commit(central_, "release"), r.commit);
    EXPECT_EQ(central_file("release:progs/bracket.nc"), "%\nO1234\nN10 G00 X5\nM30\n%\n");
}

TEST_F(VaultOfficeTest, two_offices_at_once_both_land_one_after_the_other) {
    const std::string a = punch("st1", 1, "o1234.nc", "%\nO1234\nN10 G00 X5\nM30\n%\n");
    const std::string b = punch("st1", 2, "o2000.nc", "%\nO2000\nG00 X1\nM30\n%\n");
    const std::string second = clone("office2");
    vault::OfficeResult ra, rb;
    // Each fetches, commits and pushes; the one that loses the push does it again.
    std::thread t1([&] { ra = vault::office_accept(open(office_), a, "", ann_, "from MILL-A"); });
    std::thread t2([&] { rb = vault::office_accept(open(second), b, "", {"Bob", "bob@shop"}, "from MILL-B"); });
    t1.join();
    t2.join();
    ASSERT_TRUE(ra.ok) << ra.error;
    ASSERT_TRUE(rb.ok) << rb.error;
    EXPECT_EQ(git_out(central_, {"rev-list", "--count", "main"}), "3\n");
    EXPECT_EQ(central_file("main:progs/bracket.nc"), "%\nO1234\nN10 G00 X5\nM30\n%\n");
    EXPECT_EQ(central_file("main:progs/cover.nc"), "%\nO2000\nG00 X1\nM30\n%\n");
}

TEST_F(VaultOfficeTest, the_command_is_a_thin_front_with_exit_codes_a_script_can_use) {
    const std::string c = punch("st1", 1, "o1234.nc", "%\nO1234 (BRACKET)\nN10 G00 X5 Y0\nN20 G01 X10\nM30\n%\n");
    const std::string tool = std::string(VELDAR_VAULT_BINARY) + " -C " + office_ + " --author 'Ann Office <ann@shop>' ";
    EXPECT_NE(command_output(tool + "pending").find(c.substr(0, 12) + "  st1  nc1  MILL-A"), std::string::npos);
    const std::string diff = command_output(tool + "diff " + c.substr(0, 12));
    EXPECT_NE(diff.find("-     3  N10 G00 X0 Y0\n+     3  N10 G00 X5 Y0\n"), std::string::npos) << diff;
    EXPECT_EQ(std::system((tool + "diff " + c.substr(0, 12) + " >/dev/null").c_str()) >> 8, 1);
    EXPECT_EQ(std::system((tool + "accept " + c.substr(0, 12) + " >/dev/null 2>&1").c_str()) >> 8, 2);  // no -m
    EXPECT_EQ(std::system((tool + "accept " + c.substr(0, 12) + " -m 'X5 proven' >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system((tool + "release progs/bracket.nc -m 'for MILL-B too' >/dev/null").c_str()), 0);
    const std::string history = command_output(tool + "history progs/bracket.nc");
    EXPECT_NE(history.find("release  "), std::string::npos) << history;
    EXPECT_NE(history.find("Ann Office <ann@shop>  for MILL-B too"), std::string::npos) << history;
    EXPECT_EQ(command_output(tool + "pending"), "");
}

struct DiffCase {
    const char* name;
    std::string left, right;
    bool ignore_sequence;
    bool differs;
};

TEST(VaultDiff, counts_lines_as_the_compare_does) {
    const DiffCase cases[] = {
        {"line ends", "%\r\nO1\r\nG0 X1\r\n%\r\n", "%\nO1\nG0 X1\n%\n", false, false},
        {"LF CR and CR alone", "O1\n\rG0 X1\n\r", "O1\rG0 X1\r", false, false},
        {"blanks at line ends and empty lines", "O1  \n\nG0 X1\t\n", "O1\nG0 X1\n\n\n", false, false},
        {"leader and '%' lines", std::string("\0\0\0%\nO1\nG0\n%\n\0\0", 14), "O1\nG0\n", false, false},
        {"a changed word", "O1\nG0 X1\n", "O1\nG0 X2\n", false, true},
        {"renumbered", "N10 G0 X1\nN20 M30\n", "N100 G0 X1\nN110 M30\n", false, true},
        {"renumbered, N ignored", "N10 G0 X1\nN20 M30\n", "N100 G0 X1\nN110 M30\n", true, false},
        {"N ignored, a real change still seen", "N10 G0 X1\n", "N10 G0 X3\n", true, true},
    };
    for (const DiffCase& k : cases) {
        vault::DiffOptions o;
        o.ignore_sequence = k.ignore_sequence;
        EXPECT_EQ(vault::diff_texts(k.left, k.right, o).differs, k.differs) << k.name;
    }
}

TEST(VaultDiff, a_revision_is_never_taken_for_an_option) {
    vault::OfficeRepo repo;
    repo.dir = "/nonexistent";
    vault::Diff d;
    std::string error;
    EXPECT_FALSE(vault::office_diff_revisions(repo, "--output=/tmp/x", "main:a", {}, &d, &error));
    EXPECT_NE(error.find("not a revision"), std::string::npos) << error;
}

TEST(VaultDiff, lines_in_order_with_each_side_numbered_as_its_file) {
    const vault::Diff d = vault::diff_texts("O1\nA\nB\nC\nD\n", "O1\n\nA\nX\nC\nD\nE\n", {});
    std::string shown;
    for (const vault::DiffLine& l : d.lines)
        shown += std::string(1, l.kind) + std::to_string(l.left_line) + "/" + std::to_string(l.right_line) + " " + l.text + "\n";
    EXPECT_EQ(shown, " 1/1 O1\n 2/3 A\n-3/0 B\n+0/4 X\n 4/5 C\n 5/6 D\n+0/7 E\n");
}

}  // namespace
