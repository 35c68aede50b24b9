// Program lookup: which record line matches the selected part, how its path
// line is read, the warnings with their cue, the restart when parts.ini is
// missing, and a path too long for the program path.
#include <cstring>
#include <string>

#include "cue_trace.h"
#include "station/station.h"
#include "transfer/transfer.h"
#include "transfer_support.h"

namespace {

class ProgramLookupTest : public TransferDirTest {
protected:
    void SetUp() override {
        TransferDirTest::SetUp();
        configure();
        std::strcpy(program_path, "old.nc");
    }
    // Runs the lookup for this PartEntry text against this parts.ini.
    int16_t look_up(const char* entry, const std::string& parts) {
        write_file("parts.ini", parts);
        selected_part = entry;
        return find_part_program();
    }
};

TEST_F(ProgramLookupTest, record_line_must_equal_the_whole_entry_and_its_path_line_follows) {
    const std::string parts =
        ":3:abc\nlower.nc\n"
        ":7:ABC\nseven.nc\n"
        "  :3:ABCD\nlonger.nc\n"
        ":3:ABC\n"
        "# a comment between record and path\n"
        "\n"
        " \t progs\\abc.nc#cut here\n"
        ":3:ABC\nsecond.nc\n";
    const struct {
        const char* entry;
        const char* path;  // expected program path
    } cases[] = {
        {"3:ABC", "progs\\abc.nc"},  // blanks dropped, cut at '#', first record wins
        {"3:abc", "lower.nc"},       // case matters
        {"7:ABC", "seven.nc"},       // the mask digit is part of the entry
        {"3:ABCD", "longer.nc"},     // record lines too lose their leading blanks
    };
    for (const char* file : {"lower.nc", "seven.nc", "longer.nc", "progs/abc.nc", "second.nc"})
        write_file(file, "O1\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        std::strcpy(program_path, "old.nc");
        EXPECT_EQ(look_up(c.entry, parts), OUTCOME_GO_ON);
        EXPECT_STREQ(program_path, c.path);
        // The transfer that followed opened the file the path names.
        EXPECT_NE(log_texts().find(std::string("MSG2 Opened program file: ") + c.path + "\n"), std::string::npos);
    }
}

TEST_F(ProgramLookupTest, failures_warn_with_cue_and_keep_the_program_path) {
    const std::string long_path(64, 'p');
    const struct {
        const char* name;
        std::string parts;  // empty: no parts.ini at all
        int16_t outcome;
        const char* warning;
    } cases[] = {
        {"missing file", "", OUTCOME_RESTART, "Couldn't open part list. (parts.ini)"},
        {"other mask digit", ":7:ABC\na.nc\n", OUTCOME_GO_ON, "Part not found in list: ABC"},
        {"other case", ":3:abc\na.nc\n:3:AB\nb.nc\n", OUTCOME_GO_ON, "Part not found in list: ABC"},
        {"entry without colon", "3:ABC\na.nc\n", OUTCOME_GO_ON, "Part not found in list: ABC"},
        {"record is last", ":3:ABC\n# nothing after\n\n", OUTCOME_GO_ON, "Unexpected EOF on read of parts.ini"},
        {"record follows record", ":3:ABC\n:3:XYZ\nx.nc\n", OUTCOME_GO_ON, "Format error in parts.ini at 3:ABC"},
        {"path of 64", ":3:ABC\n" + long_path + "\n", OUTCOME_GO_ON, "Program path too long in parts.ini for ABC"},
        {"path of 200", ":3:ABC\n" + std::string(200, 'q') + "\n", OUTCOME_GO_ON,
         "Program path too long in parts.ini for ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("log.txt");
        std::filesystem::remove("parts.ini");
        test_host_clear_tones();
        rebuild_notice = STARTUP_REBUILD_NOTICE;
        selected_part = "3:ABC";
        if (!c.parts.empty()) write_file("parts.ini", c.parts);
        EXPECT_EQ(find_part_program(), c.outcome);
        EXPECT_EQ(log_texts(), std::string("WARNING: ") + c.warning + "\n");  // no transfer started
        EXPECT_EQ(heard_cues(), "W");
        EXPECT_STREQ(program_path, "old.nc");
        EXPECT_EQ(rebuild_notice, c.outcome == OUTCOME_RESTART ? TRANSFER_REBUILD_NOTICE : STARTUP_REBUILD_NOTICE);
    }
}

TEST_F(ProgramLookupTest, path_of_63_characters_fills_the_program_path) {
    const std::string path(63, 'p');
    EXPECT_EQ(look_up("3:ABC", ":3:ABC\n" + path + "\n"), OUTCOME_GO_ON);
    EXPECT_EQ(std::string(program_path), path);
    EXPECT_NE(log_texts().find("Unable to open program file: " + path), std::string::npos);
}

}  // namespace
