// The bundled example workshop does what its files say: the lathe's
// two-program file waits for a key between its programs, and the router's
// main program with subprograms arrives main program last under FIRSTLAST.
#include <filesystem>
#include <string>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "console/keys.h"
#include "pc/host/test_line.h"
#include "test_support.h"

namespace {

class ExampleWorkshopTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        std::filesystem::copy(std::filesystem::path(VELDAR_SOURCE_DIR) / "examples/shop", ".",
                              std::filesystem::copy_options::recursive);
        for (int com = 1; com <= 4; ++com) nc_[com] = test_nc_attach(com);
    }
    // From the NC menu: the NC on row `row`, then the part typed by name.
    void send(int row, const char* part) {
        for (int i = 0; i < row; ++i) test_host_type_key(KEY_DOWN);
        test_host_type_key(KEY_ENTER);
        test_host_type_text(part);
        test_host_type_key(KEY_DOWN);
        test_host_type_key(KEY_ENTER);
    }
    void quit() {
        test_host_type_key(KEY_PREFIX);
        test_host_type_key(KEY_F4);
    }
    TestNc* nc_[5] = {};
};

TEST_F(ExampleWorkshopTest, the_lathe_waits_for_a_key_between_the_two_flange_programs) {
    send(2, "FLANGE");
    test_host_type_key('y');  // at "Press any key to continue with program 2 of 2...."
    quit();
    EXPECT_EQ(run_main_cycle(), 0);
    std::string got = test_nc_received_text(nc_[3]);
    size_t first = got.find("O2001 (FLANGE)");
    size_t prompt = got.find("\n%\nO2002");  // the station's '%' before the prompt, LF after the key
    size_t second = got.find("O2002 (FLANGE-PARTOFF)");
    ASSERT_NE(first, std::string::npos) << got;
    ASSERT_NE(prompt, std::string::npos) << got;
    ASSERT_NE(second, std::string::npos) << got;
    EXPECT_LT(first, prompt);
    EXPECT_LT(prompt, second);
    EXPECT_EQ(got.back(), '%');
}

TEST_F(ExampleWorkshopTest, firstlast_sends_the_router_subprograms_before_their_main_program) {
    write_file("veldar.ini", read_file("veldar.ini") + "FIRSTLAST=1\r\n");
    send(3, "PANEL");
    quit();
    EXPECT_EQ(run_main_cycle(), 0);
    std::string got = test_nc_received_text(nc_[4]);
    size_t drill = got.find("O3101 (PANEL-HOLES-DRILL)");
    size_t slot = got.find("O3102 (PANEL-HOLES-SLOT)");
    size_t main_program = got.find("O3100 (PANEL-HOLES)");
    ASSERT_NE(main_program, std::string::npos) << got;
    EXPECT_LT(drill, slot);
    EXPECT_LT(slot, main_program);
    EXPECT_EQ(got.find("O3101 (", drill + 1), std::string::npos) << "each subprogram once";
    EXPECT_EQ(got.back(), '%');
}

}  // namespace
