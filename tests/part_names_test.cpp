// Programs whose O line names no part: PARTNAME 0 lists them with an empty
// name as always, 1 under the file name, 2 under the first comment. And a
// paths.ini line whose folder is missing is named in the log.
#include <algorithm>
#include <string>

#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "cue_trace.h"
#include "test_support.h"

namespace {

class PartNames : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        settings = Settings{}; hand_over_settings();
        settings.errlevel = 0; hand_over_settings();
        write_file("progs/named.nc", "%\r\nO1001 (BRACKET)\r\nM30\r\n%\r\n");
        write_file("progs/bracket-v2.nc", "%\r\nO1002\r\n(FLANGE PLATE)\r\nM30\r\n%\r\n");
        write_file("progs/cam_out.NC", "%\r\nO1003\r\nG0 X0\r\n( )\r\nM30\r\n%\r\n");  // no comment with text
        write_file("progs/no-o-line.nc", "%\r\nG0 X0\r\n(SIEMENS STYLE)\r\nM30\r\n");
        write_file("progs/" + std::string(70, 'l') + ".nc", "%\r\nO1005\r\n(" + std::string(70, 'c') + ")\r\nM30\r\n%\r\n");
        write_file("paths.ini", ":F:progs/*.nc\n");
    }
    // parts.ini's name lines after a scan, in file order.
    std::string names_after_scan(int16_t partname) {
        settings.partname = partname;
        std::filesystem::remove("parts.ini");
        std::filesystem::remove("log.txt");
        EXPECT_EQ(scan_part_paths(), 1);
        std::istringstream in(read_file("parts.ini"));
        std::string line, out;
        for (int i = 0; std::getline(in, line); ++i)
            if (i % 2 == 0) out += line.substr(3, line.find('\r') - 3) + "|";
        return out;
    }
};

TEST_F(PartNames, unnamed_programs_by_partname) {
    const std::string c60(60, 'c'), l60(60, 'L');
    EXPECT_EQ(names_after_scan(0), "|||BRACKET|" + std::string("|"));
    EXPECT_EQ(logged("DEBUG2").size(), 2u);  // the scan's own two counts, nothing more
    EXPECT_EQ(names_after_scan(1), "BRACKET-V2|CAM_OUT|" + l60 + "|BRACKET|NO-O-LINE|");
    EXPECT_EQ(names_after_scan(2), "FLANGE PLATE|CAM_OUT|" + c60 + "|BRACKET|SIEMENS STYLE|");
    const auto debug = logged("DEBUG2");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Part name of progs/bracket-v2.nc taken from its first comment: FLANGE PLATE"),
              debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Part name of progs/cam_out.NC taken from its file name: CAM_OUT"),
              debug.end());
}

TEST_F(PartNames, the_catalogue_loads_names_cut_to_60) {
    settings.partname = 2;
    settings.rebuild = 1;
    std::filesystem::remove("parts.ini");
    ASSERT_EQ(load_part_catalogue(), 1);
    ASSERT_EQ(sort_part_catalogue(), 1);
    EXPECT_EQ(part_catalogue.count, 5);
}

TEST_F(PartNames, a_paths_line_whose_folder_is_missing_is_named) {
    write_file("paths.ini", ":F:progs/*.nc\n:1:progs/mill\\*.nc\n:2:received\\nc2\\*.nc\n:4:*.nc\n");
    settings.sound = 1; hand_over_settings();
    test_host_clear_tones();
    names_after_scan(0);
    // The receive folder comes with the first reception; the working folder is there.
    const auto warnings = logged("WARNING");
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.rfind("Program folder not found", 0) == 0; }),
              1);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Program folder not found: progs/mill (paths.ini)"),
              warnings.end());
    const std::string cues = heard_cues();
    EXPECT_EQ(std::count(cues.begin(), cues.end(), 'W'), 1);
}

}  // namespace
