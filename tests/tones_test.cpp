// Speaker sinks: the log sink's lines and the choice of sink by name.
#include <gtest/gtest.h>

#include <string>

#include "pc/host/tones.h"
#include "test_support.h"

namespace {

// Microseconds; time stands still until a test adds to it. The append test expects its first line
// at 0 although the clock reads at least 5000000, so log times count from a start point, not from
// the raw clock value.
int64_t fake_us = 5000000;
int64_t fake_clock() { return fake_us; }

class ToneLog : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        tones_use_clock(fake_clock);
    }
    // Closing can still write an off line, stamped by the clock in use, so the sink closes while
    // fake_clock is installed and before the base class removes the directory.
    void TearDown() override {
        tones_close();
        tones_use_clock(nullptr);
        StationDirTest::TearDown();
    }
};

TEST_F(ToneLog, one_line_per_speaker_change_in_ms_since_start) {
    std::string why;
    ASSERT_EQ(tones_open("log:tones.log", &why), 1) << why;
    EXPECT_STREQ(tones_sink_name(), "log");
    fake_us += 300000;
    tones_set(800);
    fake_us += 600000;
    tones_set(800);  // no change: no line
    tones_set(0);
    // Now 901500 us have passed since the start, written as 901: parts of a millisecond are cut
    // off, not rounded. The same holds for 903500 us at the close.
    fake_us += 1500;
    tones_set(0);
    tones_set(1099);
    tones_set(501);
    fake_us += 2000;
    tones_close();  // the speaker goes quiet when the sink closes
    EXPECT_EQ(read_file("tones.log"), "300 on 800\n900 off\n901 on 1099\n901 on 501\n903 off\n");
}

TEST_F(ToneLog, appends_to_an_existing_file) {
    write_file("tones.log", "earlier\n");
    ASSERT_EQ(tones_open("log:tones.log", nullptr), 1);
    tones_set(500);
    tones_close();
    EXPECT_EQ(read_file("tones.log"), "earlier\n0 on 500\n0 off\n");
}

TEST_F(ToneLog, sink_names_that_cannot_be_used_are_refused_with_a_reason) {
    struct Case {
        const char* spec;
        const char* reason_part;
    } cases[] = {
        {"beeper", "unknown sound sink"},
        {"log:", "needs a file name"},
        {"log:no/such/dir/tones.log", "no/such/dir/tones.log"},
    };
    // A refusal must leave the sink at "none", and a missing directory is an error, not something
    // to create.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        std::string why;
        EXPECT_EQ(tones_open(c.spec, &why), 0);
        EXPECT_NE(why.find(c.reason_part), std::string::npos) << why;
        EXPECT_STREQ(tones_sink_name(), "none");
        tones_set(800);  // harmless after a refusal
    }
}

TEST_F(ToneLog, none_and_auto_always_open) {
    EXPECT_EQ(tones_open("none", nullptr), 1);
    EXPECT_STREQ(tones_sink_name(), "none");
    EXPECT_EQ(tones_open(nullptr, nullptr), 1);  // auto: whatever this machine offers, or silence
    EXPECT_EQ(tones_open("auto", nullptr), 1);
}

// The sound card's sink on ALSA's null device: its thread plays each tone
// and the silence after it, and ends when the sink closes.
class ToneCard : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        write_file("asound.conf", "pcm.!default { type null }\n");
        setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    }
    void TearDown() override {
        tones_close();
        unsetenv("ALSA_CONFIG_PATH");
        StationDirTest::TearDown();
    }
};

TEST_F(ToneCard, the_card_thread_follows_tones_and_ends_at_close) {
    std::string why;
    if (!tones_open("alsa", &why)) {
        if (why.find("no sound card support") != std::string::npos) GTEST_SKIP() << why;
        FAIL() << why;
    }
    EXPECT_STREQ(tones_sink_name(), "alsa");
    for (int round = 0; round < 3; ++round) {
        tones_set(800);
        tones_set(1200);
        tones_set(0);
    }
    tones_set(500);
    tones_close();  // with a tone on: the thread is told to quit and joined
    EXPECT_STREQ(tones_sink_name(), "none");
    ASSERT_EQ(tones_open("alsa", &why), 1) << why;  // a second thread after the first has ended
    tones_set(700);
    tones_close();
}

}  // namespace
