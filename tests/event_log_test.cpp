// The event log: the line format read back from log.txt, the ERRLEVEL
// threshold, the FATAL text kept for the process end, and a log file that
// cannot be opened.
#include <cstring>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "console/console.h"
#include "log/event_log.h"
#include "test_support.h"

namespace {

class EventLogTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        settings = Settings{}; hand_over_settings();
        last_fatal_text[0] = 0;
    }
};

TEST_F(EventLogTest, line_has_date_time_level_and_text_with_dos_line_end) {
    settings.errlevel = 0; hand_over_settings();
    test_host_set_time(2026, 3, 2, 7, 5, 9);
    EXPECT_EQ(log_event(STATUS, "VELDAR v%d.%d Starting up", 1, 7), 1);
    EXPECT_EQ(log_event(WARNING, "Format error in %s at %s", "parts.ini", "1:A"), 1);
    EXPECT_EQ(log_event(FATAL, "No NCs enabled!"), 1);
    EXPECT_EQ(log_event(DEBUG4, "Got %s=%d", "NC1BAUD", -27136), 1);
    EXPECT_EQ(read_file("log.txt"),
              "20260302-070509:STATUS: VELDAR v1.7 Starting up\r\n"
              "20260302-070509:WARNING: Format error in parts.ini at 1:A\r\n"
              "20260302-070509:FATAL: No NCs enabled!\r\n"
              "20260302-070509:DEBUG4: Got NC1BAUD=-27136\r\n");
    // The clock reading is shared with the idle loop.
    EXPECT_EQ(shared_time.hour, 7);
    EXPECT_EQ(shared_time.minute, 5);
    EXPECT_EQ(shared_time.second, 9);
}

TEST_F(EventLogTest, only_levels_at_or_above_errlevel_are_written) {
    struct Case {
        int16_t errlevel;
        const char* written;  // one letter per level 0..6 that reaches the file
    } cases[] = {{-5, "0123456"}, {0, "0123456"}, {1, "123456"}, {5, "56"}, {6, "6"}, {7, ""}, {32767, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errlevel);
        std::filesystem::remove("log.txt");
        settings.errlevel = c.errlevel; hand_over_settings();
        std::string expected_levels;
        for (int16_t level = 0; level <= 6; ++level) {
            int16_t r = log_event(level, "L%d", level);
            EXPECT_EQ(r, level >= c.errlevel ? 1 : 0);
        }
        std::string log = read_file("log.txt");
        std::string got;
        for (size_t p = log.find(": L"); p != std::string::npos; p = log.find(": L", p + 1)) got += log[p + 3];
        EXPECT_EQ(got, c.written);
    }
}

TEST_F(EventLogTest, fatal_text_is_kept_even_when_not_written) {
    settings.errlevel = 7; hand_over_settings();
    EXPECT_EQ(log_event(FATAL, "NC name identical: %s", "Mill"), 0);
    EXPECT_STREQ(last_fatal_text, "NC name identical: Mill");
    EXPECT_FALSE(file_exists("log.txt"));
    log_event(WARNING, "not fatal");
    EXPECT_STREQ(last_fatal_text, "NC name identical: Mill");
    // A long text is cut to the buffer, never written past it.
    std::string huge(1000, 'x');
    log_event(FATAL, "%s", huge.c_str());
    EXPECT_EQ(std::strlen(last_fatal_text), sizeof last_fatal_text - 1);
}

TEST_F(EventLogTest, unopenable_log_shows_a_notice_for_written_levels_only) {
    std::filesystem::create_directory("log.txt");  // cannot be opened as a file
    settings.errlevel = 5; hand_over_settings();
    set_window(2, 4, 79, 23);
    EXPECT_EQ(log_event(STATUS, "below the threshold"), 0);
    EXPECT_EQ(test_host_screen().find("Unable"), std::string::npos);
    EXPECT_EQ(log_event(WARNING, "lost"), 1);
    EXPECT_EQ(test_host_row(5, 2, 25), "Unable to open log file ");
    EXPECT_EQ(log_event(WARNING, "lost again"), 1);  // tried again, shown again
    EXPECT_EQ(test_host_row(7, 2, 25), "Unable to open log file ");
}

}  // namespace
