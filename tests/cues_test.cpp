// Sound cues on the recorded tones of the test host: every cue's sequence
// and length, the two NC tones, SOUND 0 and cue numbers out of range.
#include <string>
#include <vector>

#include "config/settings.h"
#include "cue_trace.h"
#include "cues/cues.h"
#include "station/station.h"
#include "test_support.h"

namespace {

// The expected tones, written in the notation of the cue table.
struct Expected {
    // Speaker changes in order, each with its start in ms; frequency 0 is the speaker going off.
    std::vector<ToneEvent> tones;
    // Running time from the start of the cue; once the chain is built, it is the cue's whole
    // length.
    int64_t t = 0;
    Expected& pause(int ms) { return t += ms, *this; }
    // The change is recorded before the time moves on: tone(800, 150) at 300 adds {300, 800} and
    // leaves t at 450.
    Expected& tone(int freq, int ms) { return tones.push_back({t, freq}), pause(ms); }
    Expected& off() { return tones.push_back({t, 0}), *this; }
    // Both ends sound, 1 ms for each frequency, in either direction: 500 to 1099 is 600 changes in
    // 600 ms.
    Expected& sweep(int from, int to) {
        for (int f = from;; f += from <= to ? 1 : -1) {
            tone(f, 1);
            if (f == to) break;
        }
        return *this;
    }
    Expected& nc_tones(int first, int second) { return tone(first, 150).off().pause(50).tone(second, 150).off(); }
};

// "ms:freq" per speaker change, so a mismatch shows where it starts.
std::string trace(const std::vector<ToneEvent>& tones) {
    // A 600 ms tone after the opening pause reads "300:800 900:0 ".
    std::string out;
    for (const auto& e : tones) out += std::to_string(e.ms) + ":" + std::to_string(e.freq) + " ";
    return out;
}

class CuesTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        reset_station_state();
        settings.sound = 1; hand_over_settings();
    }
    // Plays the cue and gives its length in virtual ms; the tones stay recorded.
    int64_t play(int16_t cue) {
        test_host_clear_tones();
        int64_t start = test_host_now_ms();
        EXPECT_EQ(play_cue(cue), 1);
        int64_t length = test_host_now_ms() - start;
        shifted_.clear();
        for (const auto& e : test_host_tones()) shifted_.push_back({e.ms - start, e.freq});
        return length;
    }
    std::vector<ToneEvent> shifted_;
};

TEST_F(CuesTest, each_cue_plays_its_sequence_for_its_length) {
    const Expected finished_nc1 = Expected()
                                      .pause(300).tone(800, 150).off().pause(50).tone(800, 150).off()
                                      .pause(50).tone(800, 150).off().pause(100).nc_tones(500, 500);
    const struct {
        int16_t cue;
        Expected expected;
        int64_t length;
        const char* heard;
    } cases[] = {
        {CUE_WARNING, Expected().pause(300).tone(800, 600).off(), 900, "W"},
        {CUE_TRANSFER_FINISHED, finished_nc1, 1300, "T"},
        {CUE_RESTART, Expected().pause(300).sweep(800, 501).sweep(500, 1099).off(), 1200, "R"},
        {CUE_FATAL,
         Expected().pause(300).tone(700, 300).off().pause(50).tone(700, 200).off().pause(50)
             .tone(500, 70).off().pause(50).tone(700, 400).off(),
         1420, "F"},
        {CUE_STARTUP, Expected().pause(300).sweep(500, 1099).pause(50).off(), 950, "S"},
        {CUE_SHUTDOWN, Expected().pause(300).sweep(1100, 501).pause(50).off(), 950, "D"},
        {CUE_RECEIVED,
         Expected().pause(300).tone(500, 150).off().pause(50).tone(800, 150).off().pause(50).tone(1100, 150).off(),
         850, "V"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cue);
        EXPECT_EQ(play(c.cue), c.length);
        // Checks the table against itself, so a slip in the expected sequence is not taken for a
        // fault of the cue.
        EXPECT_EQ(c.expected.t, c.length);
        EXPECT_EQ(trace(shifted_), trace(c.expected.tones));
        EXPECT_EQ(heard_cues(), c.heard);
    }
}

TEST_F(CuesTest, transfer_finished_ends_with_the_nc_in_two_tones) {
    const struct {
        int16_t nc;
        // Bit 0 of the index picks the first tone and bit 1 the second, 1100 when set and 500 when
        // clear: index 2 gives 500, 1100.
        int first, second;
    } cases[] = {{0, 500, 500}, {1, 1100, 500}, {2, 500, 1100}, {3, 1100, 1100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nc);
        current_nc = c.nc;
        EXPECT_EQ(play(CUE_TRANSFER_FINISHED), 1300);
        ASSERT_GE(shifted_.size(), 4u);
        // Two tones make four changes, on and off for each; the size check above keeps end() - 4
        // inside the vector.
        const std::vector<ToneEvent> tail(shifted_.end() - 4, shifted_.end());
        // The pair takes 150 + 50 + 150 = 350 ms, so it starts at 1300 - 350 = 950.
        EXPECT_EQ(trace(tail), trace(Expected().pause(950).nc_tones(c.first, c.second).tones));
    }
    // An index outside 0 to 3 ends the cue after the 100 ms pause.
    current_nc = 4;
    EXPECT_EQ(play(CUE_TRANSFER_FINISHED), 950);
    // Three 800 tones, each with its on and off, are left.
    EXPECT_EQ(shifted_.size(), 6u);
}

TEST_F(CuesTest, silent_and_unknown_cues_return_at_once) {
    for (int16_t cue : {int16_t(7), int16_t(-1), int16_t(32767), int16_t(-32768)}) {
        EXPECT_EQ(play(cue), 0);
        EXPECT_TRUE(shifted_.empty());
    }
    settings.sound = 0; hand_over_settings();
    for (int16_t cue = 0; cue <= 6; ++cue) {
        EXPECT_EQ(play(cue), 0);
        EXPECT_TRUE(shifted_.empty());
    }
    settings.sound = -1; hand_over_settings();  // anything but 0 sounds
    EXPECT_EQ(play(CUE_WARNING), 900);
}

}  // namespace

#include "app/main_cycle.h"
#include "console/keys.h"
#include "pc/host/test_line.h"

namespace {

// A program received while the start-up cue sounds: its cue follows the
// start-up's whole, never inside one of its pauses.
TEST_F(CuesTest, a_line_cue_waits_for_the_cue_that_sounds) {
    write_file("veldar.ini", "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1RECEIVE=1\r\nSOUND=1\r\n");
    write_file("paths.ini", ":F:progs\\*.nc\r\n");
    write_file("parts.ini", "");
    TestNc* nc = test_nc_attach(1);
    const std::string punched = "%\nO1001 (SHORT)\nM30\n%";
    test_host_at(100, [nc, punched] { test_nc_punch(nc, std::vector<uint8_t>(punched.begin(), punched.end())); });
    test_host_wait_ms(5000);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    EXPECT_EQ(run_main_cycle(), 0);
    ASSERT_TRUE(file_exists("received/nc1/o1001.nc"));
    // The start-up, the reception, the shut-down.
    EXPECT_EQ(heard_cues(), "SVD");
}

}  // namespace
