// The station's vault worker on real Git: a central bare repository behind
// git daemon on loopback (and one over SSH), the clone made and served, a
// release taken only as a step forward, receptions queued while the remote
// is away and pushed in order when it is back, a stalled remote that holds
// only the worker, a second station on the clone, and a kill mid-commit.
#include <fcntl.h>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>

#include "pc/host/vault_client.h"
#include "vault/git_commit.h"
#include "vault/vault_office.h"
#include "vault_support.h"

namespace {

namespace fs = std::filesystem;

const std::string BRACKET = "%\nO1234 (BRACKET)\nN10 G00 X0 Y0\nM30\n%\n";

class VaultClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_git()) GTEST_SKIP() << "git is not installed";
        central_ = dir_ / "central.git";
        // Attributes that would give CR LF at checkout: the station keeps the blob's bytes.
        make_central(central_, dir_ / "seed", {{"progs/bracket.nc", BRACKET}, {".gitattributes", "* text eol=crlf\n"}});
        vault_ = dir_ / "vault";
    }
    void TearDown() override {
        vault_client()->stop();
        if (HasFailure()) std::fprintf(stderr, "%s", read_file(dir_ / "daemon.log").c_str());
    }
    VaultSettings settings_for(const std::string& remote, const std::string& station = "st1") {
        VaultSettings s{};
        std::snprintf(s.folder, sizeof s.folder, "%s", vault_.c_str());
        std::snprintf(s.remote, sizeof s.remote, "%s", remote.c_str());
        std::snprintf(s.branch, sizeof s.branch, "release");
        std::snprintf(s.station, sizeof s.station, "%s", station.c_str());
        s.sync_s = 3600;  // the tests say when to look
        std::snprintf(s.audit_header, sizeof s.audit_header, "kind\toutcome\trevision\r\n");
        return s;
    }
    void start(const std::string& remote) {
        VaultSettings s = settings_for(remote);
        char why[256] = "";
        ASSERT_EQ(vault_client()->start(&s, why, sizeof why), 1) << why;
    }
    // What the worker said since the last look.
    std::string notices() {
        std::string all;
        int16_t warning = 0;
        char text[512];
        while (vault_client()->take_notice(&warning, text, sizeof text)) all += std::string(warning ? "W " : "S ") + text + "\n";
        said_ += all;
        return all;
    }
    bool says(const std::string& text, double seconds = 30) {
        return within(seconds, [&] {
            notices();
            return said_.find(text) != std::string::npos;
        });
    }
    // Sync, then take the release it found.
    void take_next_release() {
        vault_client()->sync_now();
        ASSERT_TRUE(within(30, [] { return vault_client()->release_waiting() == 1; })) << notices();
        vault_client()->take_release();
        ASSERT_TRUE(within(30, [] { return vault_client()->taking_release() == 0; }));
    }
    int16_t state_of(const std::string& path, std::string* revision = nullptr) {
        char rev[64];
        int16_t s = vault_client()->file_state(path.c_str(), rev, sizeof rev);
        if (revision) *revision = rev;
        return s;
    }
    std::string queue_reception(int nc, const std::string& name, const std::string& bytes, const std::string& message) {
        write_file(dir_ / "rx.tmp", bytes);
        char job[48] = "";
        EXPECT_EQ(vault_client()->queue_reception(int16_t(nc - 1), "MILL-A", (dir_ / "rx.tmp").c_str(), name.c_str(),
                                                  message.c_str(), job, sizeof job),
                  1);
        return job;
    }
    std::string central_log(const std::string& ref) { return git_out(central_, {"log", "--reverse", "--format=%an|%s", ref}); }

    TempDir dir_;
    std::string central_, vault_, said_;
};

TEST_F(VaultClientTest, a_new_station_clones_and_serves_the_release_byte_for_byte) {
    GitDaemon daemon(dir_.path());
    ASSERT_TRUE(daemon.start());
    // A draft on main that is not released.
    const std::string seed = dir_ / "seed";
    write_file(seed + "/progs/draft.nc", "%\nO3000 (DRAFT)\nM30\n%\n");
    git_out(seed, {"add", "-A"});
    git_out(seed, {"commit", "-q", "-m", "a draft"});
    git_out(seed, {"push", "-q", "origin", "main"});

    start(daemon.url("central.git"));
    // Nothing is served before the release is taken.
    EXPECT_FALSE(file_exists(vault_ + "/progs/bracket.nc"));
    take_next_release();
    EXPECT_EQ(read_file(vault_ + "/progs/bracket.nc"), BRACKET);  // no CR added
    EXPECT_FALSE(file_exists(vault_ + "/progs/draft.nc"));
    std::string revision;
    EXPECT_EQ(state_of(vault_ + "/progs/bracket.nc", &revision), VAULT_RELEASED);
    EXPECT_EQ(revision, vault::resolve_commit(central_, "release"));
    EXPECT_TRUE(within(30, [] { return vault_client()->only_in_library("DRAFT") == 1; }));
    EXPECT_EQ(vault_client()->only_in_library("Bracket"), 0);
    EXPECT_EQ(vault_client()->only_in_library("NONE"), 0);

    write_file(dir_ / "elsewhere.nc", "%\nO1\n%\n");
    write_file(vault_ + "/progs/copied.nc", "%\nO3000\nM30\n%\n");
    struct {
        std::string path;
        int16_t state;
    } cases[] = {
        {dir_ / "elsewhere.nc", VAULT_OUTSIDE},
        {vault_ + "/progs/copied.nc", VAULT_CHANGED},  // in the folder, not in the release
        {vault_ + "/progs/../progs/bracket.nc", VAULT_RELEASED},
    };
    for (auto& c : cases) EXPECT_EQ(state_of(c.path), c.state) << c.path;
    // Edited in place: one byte.
    write_file(vault_ + "/progs/bracket.nc", BRACKET.substr(0, BRACKET.size() - 1));
    EXPECT_EQ(state_of(vault_ + "/progs/bracket.nc"), VAULT_CHANGED);
}

TEST_F(VaultClientTest, a_release_is_taken_as_a_step_forward_and_a_rewritten_one_refused) {
    GitDaemon daemon(dir_.path());
    ASSERT_TRUE(daemon.start());
    start(daemon.url("central.git"));
    take_next_release();

    const std::string office = dir_ / "office";
    git_out("", {"clone", "-q", central_, office});
    write_file(office + "/progs/bracket.nc", "%\nO1234 (BRACKET)\nN10 G00 X5\nM30\n%\n");
    git_out(office, {"commit", "-q", "-am", "X5"});
    git_out(office, {"push", "-q", "origin", "main"});
    vault::OfficeRepo repo;
    std::string error;
    ASSERT_TRUE(vault::office_open(office, &repo, &error));
    ASSERT_TRUE(vault::office_release(repo, {"progs/bracket.nc"}, {"Ann", "ann@shop"}, "X5").ok);
    take_next_release();
    EXPECT_EQ(read_file(vault_ + "/progs/bracket.nc"), "%\nO1234 (BRACKET)\nN10 G00 X5\nM30\n%\n");
    EXPECT_TRUE(says("taken"));

    // Somebody rewrites the release: a commit that does not follow the one served.
    git_out(office, {"checkout", "-q", "--orphan", "rewritten"});
    write_file(office + "/progs/bracket.nc", "%\nO1234\nG00 X666\n%\n");
    git_out(office, {"commit", "-q", "-am", "history rewritten"});
    git_out(office, {"push", "-q", "--force", "origin", "rewritten:release"});
    vault_client()->sync_now();
    EXPECT_TRUE(says("not taken: the history of release")) << said_;
    EXPECT_EQ(vault_client()->release_waiting(), 0);
    EXPECT_EQ(read_file(vault_ + "/progs/bracket.nc"), "%\nO1234 (BRACKET)\nN10 G00 X5\nM30\n%\n");
    // Said once, not at every look.
    vault_client()->sync_now();
    vault_client()->sync_now();
    size_t count = 0;
    for (size_t at = said_.find("rewritten"); at != std::string::npos; at = said_.find("rewritten", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << said_;
}

TEST_F(VaultClientTest, a_release_over_a_program_changed_in_place_keeps_the_change_for_the_office) {
    start("file://" + central_);
    take_next_release();
    write_file(vault_ + "/progs/bracket.nc", "%\nO1234 (BRACKET)\nG00 X77 (edited at the station)\n%\n");
    const std::string seed = dir_ / "seed";
    write_file(seed + "/progs/bracket.nc", "%\nO1234 (BRACKET)\nN10 G00 X5\nM30\n%\n");
    git_out(seed, {"commit", "-q", "-am", "X5"});
    git_out(seed, {"push", "-q", "origin", "main:release"});
    take_next_release();
    EXPECT_EQ(read_file(vault_ + "/progs/bracket.nc"), "%\nO1234 (BRACKET)\nN10 G00 X5\nM30\n%\n");
    EXPECT_EQ(state_of(vault_ + "/progs/bracket.nc"), VAULT_RELEASED);
    EXPECT_TRUE(says("taken over a program changed in place: progs/bracket.nc")) << said_;
    const size_t at = said_.find("(kept as ");
    ASSERT_NE(at, std::string::npos);
    const std::string kept = said_.substr(at + 9, said_.find(')', at) - at - 9);
    EXPECT_EQ(read_file(kept), "%\nO1234 (BRACKET)\nG00 X77 (edited at the station)\n%\n");
}

TEST_F(VaultClientTest, receptions_while_the_remote_is_away_go_out_in_order_when_it_is_back) {
    GitDaemon daemon(dir_.path());
    ASSERT_TRUE(daemon.start());
    start(daemon.url("central.git"));
    take_next_release();
    daemon.stop();

    std::vector<std::string> jobs;
    for (int i = 1; i <= 3; ++i) {
        const std::string job = queue_reception(1, "o12" + std::to_string(i) + ".nc", "%\nO12" + std::to_string(i) + "\n%\n",
                                                "Received O12" + std::to_string(i));
        jobs.push_back(job);
        ASSERT_EQ(vault_client()->queue_audit("receive\tfinished\t\r\n", job.c_str()), 1);
        vault_client()->sync_now();
    }
    EXPECT_TRUE(says("not reachable")) << said_;
    // Committed here meanwhile.
    ASSERT_TRUE(within(30, [&] { return vault::resolve_commit(vault_, "refs/heads/audit/st1") != ""; }));
    EXPECT_TRUE(within(30, [&] { return git_out(vault_, {"log", "--format=%s", "audit/st1"}).find("audit: 1 record") != std::string::npos; }));
    ASSERT_TRUE(daemon.restart());
    vault_client()->sync_now();
    ASSERT_TRUE(within(30, [&] {
        return vault::resolve_commit(central_, "refs/heads/audit/st1") == vault::resolve_commit(vault_, "refs/heads/audit/st1") &&
               vault::resolve_commit(central_, "refs/heads/received/st1") != "";
    })) << said_;
    EXPECT_EQ(central_log("received/st1"), "MILL-A|Received O121\nMILL-A|Received O122\nMILL-A|Received O123\n");
    EXPECT_EQ(git_out(central_, {"show", "received/st1:st1/nc1/o122.nc"}), "%\nO122\n%\n");
    // Each audit line carries the commit of its reception.
    const std::string audit = git_out(central_, {"show", "audit/st1:audit.txt"});
    std::string expected = "kind\toutcome\trevision\r\n";
    for (int i = 2; i >= 0; --i)
        expected += "receive\tfinished\t" + vault::resolve_commit(central_, "received/st1~" + std::to_string(i)) + "\r\n";
    EXPECT_EQ(audit, expected);
    EXPECT_TRUE(says("reachable again"));
    size_t outages = 0;
    for (size_t at = said_.find("not reachable"); at != std::string::npos; at = said_.find("not reachable", at + 1)) ++outages;
    EXPECT_EQ(outages, 1u) << said_;
}

TEST_F(VaultClientTest, a_station_set_up_again_goes_on_from_its_branches_on_the_central_repository) {
    start("file://" + central_);
    queue_reception(1, "o1.nc", "%\nO1\n%\n", "Received O1");
    vault_client()->sync_now();
    ASSERT_TRUE(within(30, [&] { return vault::resolve_commit(central_, "refs/heads/received/st1") != ""; }));
    vault_client()->stop();
    // A new disk: the clone made anew from the central repository.
    std::error_code ec;
    fs::remove_all(vault_, ec);
    git_out("", {"clone", "-q", "-b", "release", central_, vault_});
    start("file://" + central_);
    queue_reception(1, "o2.nc", "%\nO2\n%\n", "Received O2");
    vault_client()->sync_now();
    EXPECT_TRUE(within(30, [&] { return central_log("received/st1") == "MILL-A|Received O1\nMILL-A|Received O2\n"; }))
        << central_log("received/st1") << notices();
}

TEST_F(VaultClientTest, over_ssh_with_a_key_of_its_own) {
    if (!TestSshd::available()) GTEST_SKIP() << "openssh-server is not installed";
    TestSshd sshd;
    ASSERT_TRUE(sshd.start());
    setenv("GIT_SSH_COMMAND", sshd.ssh_command().c_str(), 1);
    start(sshd.url(central_));
    take_next_release();
    EXPECT_EQ(read_file(vault_ + "/progs/bracket.nc"), BRACKET);
    queue_reception(2, "o1234.nc", "%\nO1234\n%\n", "Received O1234 over SSH");
    vault_client()->sync_now();
    EXPECT_TRUE(within(30, [&] { return vault::resolve_commit(central_, "refs/heads/received/st1") != ""; })) << notices();
    EXPECT_EQ(git_out(central_, {"ls-tree", "-r", "--name-only", "received/st1"}), "st1/nc2/o1234.nc\n");
    unsetenv("GIT_SSH_COMMAND");
}

TEST_F(VaultClientTest, a_stalled_remote_holds_the_worker_and_never_the_caller) {
    GitDaemon daemon(dir_.path());
    ASSERT_TRUE(daemon.start());
    // Accepts every connection and never answers.
    daemon.pause();
    vault_client_set_network_timeout_ms(2000);
    start(daemon.url("central.git"));
    // The worker sits in its fetch; each of the station's calls returns.
    queue_reception(1, "o1.nc", "%\nO1\n%\n", "Received O1");
    EXPECT_EQ(vault_client()->release_waiting(), 0);
    EXPECT_EQ(state_of(vault_ + "/progs/bracket.nc"), VAULT_CHANGED);
    EXPECT_TRUE(says("not reachable: timed out")) << said_;
    // The reception is committed here all the same, and goes out once it answers.
    daemon.resume();
    vault_client()->sync_now();
    EXPECT_TRUE(within(30, [&] { return vault::resolve_commit(central_, "refs/heads/received/st1") != ""; })) << notices();
    vault_client_set_network_timeout_ms(0);
}

TEST_F(VaultClientTest, a_second_station_on_the_same_clone_stops_at_once) {
    // The first station: another process.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        VaultSettings s = settings_for("", "st1");
        char why[256];
        if (!vault_client()->start(&s, why, sizeof why)) _exit(3);
        ssize_t w = write(ready[1], "x", 1);
        (void)w;
        for (;;) pause();
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    VaultSettings s = settings_for("", "st2");
    char why[256] = "";
    EXPECT_EQ(vault_client()->start(&s, why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("Another station uses the vault clone"), std::string::npos) << why;
    // Killed, it holds the clone no more.
    kill(first, SIGKILL);
    int status = 0;
    waitpid(first, &status, 0);
    start("");
}

TEST_F(VaultClientTest, a_url_with_a_password_is_never_shown) {
    start("http://shop:s3cret@127.0.0.1:1/central.git");
    EXPECT_TRUE(says("not reachable")) << said_;
    EXPECT_EQ(said_.find("s3cret"), std::string::npos) << said_;
    EXPECT_NE(said_.find("http://127.0.0.1:1/central.git"), std::string::npos) << said_;
}

TEST_F(VaultClientTest, killed_mid_commit_the_next_start_commits_each_reception_once) {
    const int RECEPTIONS = 6;
    for (int delay_us : {0, 500, 2000, 8000, 30000}) {
        std::error_code ec;
        fs::remove_all(vault_, ec);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            VaultSettings s = settings_for("");
            char why[256];
            if (!vault_client()->start(&s, why, sizeof why)) _exit(3);
            for (int i = 1; i <= RECEPTIONS; ++i) {
                write_file(dir_ / "rx.tmp", "%\nO" + std::to_string(i) + "\n%\n");
                char job[48];
                vault_client()->queue_reception(0, "MILL-A", (dir_ / "rx.tmp").c_str(),
                                                ("o" + std::to_string(i) + ".nc").c_str(),
                                                ("Received O" + std::to_string(i)).c_str(), job, sizeof job);
            }
            // Every reception is on disk: now the kill may come at any moment.
            ssize_t w = write(ready[1], "x", 1);
            (void)w;
            for (;;) pause();
        }
        close(ready[1]);
        char x;
        ASSERT_EQ(read(ready[0], &x, 1), 1);
        close(ready[0]);
        usleep(useconds_t(delay_us));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        start("");
        ASSERT_TRUE(within(30, [&] {
            for (const auto& e : fs::directory_iterator(vault_ + "/.git/veldar-queue", ec))
                if (e.path().extension() == ".job") return false;
            return true;
        })) << "delay " << delay_us;
        vault_client()->stop();
        std::string expected;
        for (int i = 1; i <= RECEPTIONS; ++i) expected += "Received O" + std::to_string(i) + "\n";
        EXPECT_EQ(git_out(vault_, {"log", "--reverse", "--format=%s", "received/st1"}), expected) << "delay " << delay_us;
        EXPECT_EQ(git_out(vault_, {"fsck", "--no-dangling"}), "") << "delay " << delay_us;
    }
}

TEST_F(VaultClientTest, what_a_kill_leaves_in_the_git_folder_is_cleared_at_the_next_start) {
    start("");
    queue_reception(1, "o1.nc", "%\nO1\n%\n", "Received O1");
    ASSERT_TRUE(within(30, [&] { return vault::resolve_commit(vault_, "refs/heads/received/st1") != ""; }));
    vault_client()->stop();
    // As a kill in the middle of a ref update and of an index write leaves them.
    write_file(vault_ + "/.git/refs/heads/received/st1.lock", "");
    write_file(vault_ + "/.git/index.lock", "");
    write_file(vault_ + "/.git/veldar-index-1-0", "half");
    write_file(vault_ + "/.git/veldar-queue/00000000000000001-00000001.tmp", "reception\nhalf");
    start("");
    queue_reception(1, "o2.nc", "%\nO2\n%\n", "Received O2");
    EXPECT_TRUE(within(30, [&] {
        return git_out(vault_, {"log", "--format=%s", "received/st1"}) == "Received O2\nReceived O1\n";
    })) << notices() << git_out(vault_, {"log", "--format=%s", "received/st1"});
    EXPECT_FALSE(file_exists(vault_ + "/.git/index.lock"));
    EXPECT_FALSE(file_exists(vault_ + "/.git/veldar-queue/00000000000000001-00000001.tmp"));
}

}  // namespace
