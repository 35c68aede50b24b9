// The station serving a vault on the test host: the real main cycle, its
// programs from a clone of a real Git repository checked out at the
// release. What goes to a machine is the release's bytes, with the release
// commit in its audit record; a program edited in place and a draft that
// is only on main never leave, by the menus or by a request; what a
// machine punches lands on the station's received/ branch.
#include "audit/audit_record.h"
#include "console/keys.h"
#include "pc/host/vault_client.h"
#include "pc/pc.h"
#include "pc/vault.h"
#include "vault/git_commit.h"
#include "vault_support.h"

namespace {

const std::string BRACKET = "%\r\nO1001 (BRACKET)\r\nG0 X10.0 Y10.0\r\nM30\r\n%\r\n";
const std::string COVER = "%\r\nO1010 (COVER)\r\nM30\r\n%\r\n";

std::string comments(const std::vector<std::string>& lines) {
    std::string out = "\nO9999\n";
    for (const std::string& l : lines) out += "(" + l + ")\n";
    return out + "M30\n\n%";
}

class VaultStationTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        if (!have_git()) GTEST_SKIP() << "git is not installed";
        central_ = (dir_ / "central.git").string();
        const std::string seed = (dir_ / "seed").string();
        make_central(central_, seed, {{"progs/mill/bracket.nc", BRACKET}, {"progs/mill/cover.nc", COVER}});
        // A draft on main, never released.
        write_file(seed + "/progs/mill/draft.nc", "%\r\nO1020 (DRAFT)\r\nM30\r\n%\r\n");
        git_out(seed, {"add", "-A"});
        git_out(seed, {"commit", "-q", "-m", "a draft"});
        git_out(seed, {"push", "-q", "origin", "main"});
        git_out("", {"clone", "-q", "-b", "release", central_, (dir_ / "vault").string()});
        release_ = vault::resolve_commit(central_, "release");
        write_file("veldar.ini",
                   "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n"
                   "SOUND=0\r\nERRLEVEL=0\r\nSTATION=st1\r\nVAULT=vault\r\n");
        write_file("paths.ini", ":F:vault\\progs\\mill\\*.nc\r\n");
        nc_ = test_nc_attach(1);
        pc_install_vault(vault_client());
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "log.txt:\n%s", read_file("log.txt").c_str());
        vault_client()->stop();
        pc_install_vault(nullptr);
        StationDirTest::TearDown();
    }
    void add_config(const std::string& lines) { write_file("veldar.ini", read_file("veldar.ini") + lines); }
    void type(const std::vector<int>& keys) {
        for (int k : keys) test_host_type_key(k);
    }
    int run() {
        type({KEY_PREFIX, KEY_F4});
        int code = run_main_cycle();
        EXPECT_EQ(test_host_script_left(), 0u) << "the station stopped reading keys too early";
        return code;
    }
    std::string vault_git(std::vector<std::string> args) { return git_out((dir_ / "vault").string(), std::move(args)); }

    std::string central_, release_;
    TestNc* nc_ = nullptr;
};

TEST_F(VaultStationTest, the_release_goes_out_with_its_commit_and_an_edit_in_place_is_refused) {
    add_config("AUDIT=1\r\n");
    write_file("vault/progs/mill/cover.nc", "%\r\nO1010 (COVER)\r\nG0 X99\r\nM30\r\n%\r\n");
    // Each transfer ends on a key (ERRLEVEL 0).
    type({'c', KEY_DOWN, KEY_ENTER, KEY_ENTER});
    EXPECT_EQ(run(), 0);
    type({'b', KEY_DOWN, KEY_ENTER, KEY_ENTER});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(test_nc_received_text(nc_), sent_for(BRACKET));
    const std::vector<std::string> warnings = logged("WARNING");
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Program changed since its release: vault\\progs\\mill\\cover.nc"),
              warnings.end())
        << read_file("log.txt");
    // The draft is not on the station's disk, so not in its catalogue.
    EXPECT_EQ(read_file("parts.ini").find("DRAFT"), std::string::npos);
    const std::string audit = read_file("audit.txt");
    EXPECT_EQ(audit.substr(0, audit.find('\n') + 1), AUDIT_HEADER_VAULT);
    EXPECT_NE(audit.find("\tBRACKET\t"), std::string::npos);
    EXPECT_NE(audit.find("\tfinished\t" + release_ + "\r\n"), std::string::npos) << audit;
    EXPECT_NE(audit.find("\trefused\t\r\n"), std::string::npos) << audit;
    // The audit branch has the same records, one more field each way.
    const std::string branch = vault_git({"show", "audit/st1:audit.txt"});
    EXPECT_EQ(branch, audit);
}

TEST_F(VaultStationTest, a_request_for_what_is_not_released_is_answered_so) {
    add_config("NC1REQUEST=1\r\n");
    struct Case {
        const char* name;
        std::string asked;
        bool edit_cover;
        std::string answer;
    } cases[] = {
        {"released", "BRACKET", false, sent_for(BRACKET)},
        {"only_on_main", "DRAFT", false, comments({"NOT RELEASED DRAFT"})},
        {"edited_in_place", "COVER", true, comments({"NOT RELEASED COVER"})},
        {"unknown_everywhere", "WIDGET", false, comments({"NOT FOUND WIDGET"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        add_config("NC1REQUEST=1\r\n");
        if (c.edit_cover) write_file("vault/progs/mill/cover.nc", COVER + " ");
        TestNc* nc = nc_;
        const std::string text = "%\nO9999\n(PRG=" + c.asked + ")\nM30\n%";
        test_host_at(500, [nc, text] { test_nc_punch(nc, bytes_of(text)); });
        test_host_wait_ms(12000);
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(test_nc_received_text(nc_), c.answer);
        const std::vector<std::string> warnings = logged("WARNING");
        const bool warned = std::find(warnings.begin(), warnings.end(),
                                      "Program changed since its release: vault\\progs\\mill\\cover.nc") != warnings.end();
        EXPECT_EQ(warned, c.edit_cover) << read_file("log.txt");
    }
}

TEST_F(VaultStationTest, a_punched_program_is_committed_to_the_station_branch_as_received) {
    add_config("NC1RECEIVE=1\r\nAUDIT=1\r\n");
    const std::string punched = "%\nO1234 (FIXTURE)\nG0 X1\nM30\n%";
    TestNc* nc = nc_;
    test_host_at(500, [nc, punched] { test_nc_punch(nc, bytes_of(punched)); });
    test_host_wait_ms(12000);
    EXPECT_EQ(run(), 0);
    ASSERT_TRUE(file_exists("received/nc1/o1234.nc"));
    std::string line;
    for (const std::string& s : logged("STATUS"))
        if (s.rfind("Received O1234", 0) == 0) line = s;
    ASSERT_FALSE(line.empty()) << read_file("log.txt");
    // Committed by the time the station has shut down; nothing pushed without a remote.
    EXPECT_EQ(vault_git({"log", "--format=%an|%s", "received/st1"}), "MILL-A|" + line + "\n");
    EXPECT_EQ(vault_git({"show", "received/st1:st1/nc1/o1234.nc"}), read_file("received/nc1/o1234.nc"));
    // The served branch is untouched.
    EXPECT_EQ(vault::resolve_commit((dir_ / "vault").string(), "release"), release_);
    // Its audit record on the branch names the reception's commit.
    const std::string received = vault::resolve_commit((dir_ / "vault").string(), "received/st1");
    const std::string branch = vault_git({"show", "audit/st1:audit.txt"});
    EXPECT_NE(branch.find("receive\t"), std::string::npos) << branch;
    EXPECT_NE(branch.find("\tfinished\t" + received + "\r\n"), std::string::npos) << branch;
}

TEST_F(VaultStationTest, the_first_start_on_an_empty_folder_catalogues_the_release_once_cloned) {
    // No clone yet: the station makes it, and its first catalogue is empty.
    write_file("veldar.ini",
               "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n"
               "SOUND=0\r\nERRLEVEL=0\r\nSTATION=st1\r\nVAULT=fresh\r\nRESTARTDELAY=5\r\nVAULTREMOTE=" + central_ + "\r\n");
    std::filesystem::create_directories(dir_ / "fresh");
    write_file("paths.ini", ":F:fresh\\progs\\mill\\*.nc\r\n");
    bool waited = false;
    test_host_script([&waited] {
        // The worker's first fetch is real Git in real time: wait for it, not for a time.
        for (int i = 0; i < 3000 && !vault_client()->release_waiting() && !vault_client()->taking_release(); ++i)
            usleep(10000);
        waited = true;
    });
    test_host_wait_ms(8000);  // past RESTARTDELAY: the release is taken by a restart
    type({'b', KEY_DOWN, KEY_ENTER, KEY_ENTER});
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(waited);
    const std::vector<std::string> status = logged("STATUS");
    EXPECT_NE(std::find(status.begin(), status.end(), "VELDAR v1.7 Restarting"), status.end());
    EXPECT_NE(read_file("parts.ini").find("BRACKET"), std::string::npos) << read_file("parts.ini");
    EXPECT_EQ(test_nc_received_text(nc_), sent_for(BRACKET));
}

TEST_F(VaultStationTest, a_stalled_remote_costs_the_menus_nothing) {
    GitDaemon daemon(dir_.string());
    ASSERT_TRUE(daemon.start());
    daemon.pause();  // accepts, never answers
    add_config("VAULTREMOTE=" + daemon.url("central.git") + "\r\n");
    type({'b', KEY_DOWN, KEY_ENTER, KEY_ENTER});
    std::string screen;
    test_host_script([&screen] { screen = test_host_screen(); });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(test_nc_received_text(nc_), sent_for(BRACKET));
    EXPECT_NE(screen.find("Part Number:"), std::string::npos) << screen;
    daemon.resume();
}

}  // namespace
