// The test host. Virtual time moves only when the station pauses or polls
// (or a test advances it), so a two-minute time-out costs microseconds. The
// scripted operator types a key only once the station has been seen waiting
// at an empty keyboard, which is when a person at the screen would type.
#include "pc/host/test_host.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

#include "pc/cp437.h"
#include "pc/pc.h"

// The test host's disk (test_disk.cpp): the host's own behind the test's faults.
extern PcDisk test_disk;
const PcDisk* test_disk_install();

namespace {

// The front step runs once think_us of virtual time has passed since the station's first empty
// look; code serves KEY and fn serves CALL.
struct Step {
    enum Kind { KEY, CALL, WAIT } kind;
    int code;
    std::function<void()> fn;
    int64_t think_us;
};

struct TestHostState {
    int64_t base_us = 0;     // calendar clock value at elapsed 0
    int64_t elapsed_us = 0;  // virtual time since install: the monotonic clock
    int64_t limit_us = int64_t(24) * 3600 * 1000000;
    std::deque<Step> script;
    // Keyed by elapsed microseconds; entries with equal times run in the order they were added.
    std::multimap<int64_t, std::function<void()>> timed;
    int64_t empty_since_us = -1;  // first empty look since the last step
    int streak = 0;               // empty looks with no screen change between
    uint32_t seen_generation = 0;
    std::vector<ToneEvent> tones;
    std::vector<EditorRun> editor_runs;
    std::function<void(const EditorRun&)> on_editor;
    bool rests = false;
    int64_t waits = 0;
};

TestHostState st;
// What a poll that finds nothing costs in virtual time.
constexpr int64_t POLL_QUANTUM_US = 1000;

// Reads the fields as UTC, matching gmtime_r in host_local_time, so results do not depend on the
// machine's time zone.
int64_t civil_from(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return int64_t(timegm(&tm)) * 1000000;
}

// Stops the clock at each due callback in turn, so each sees its own time: from 0 to 6000 with
// entries at 2000 and 5000, they run at 2000 and 5000, then the clock reaches 6000. A target past
// the limit throws at once, without running the entries due before it.
void advance_to(int64_t target_elapsed) {
    if (target_elapsed > st.limit_us) {
        st.elapsed_us = st.limit_us;
        throw VirtualTimeLimit{};
    }
    while (!st.timed.empty() && st.timed.begin()->first <= target_elapsed) {
        auto it = st.timed.begin();
        // Taken out of the map before the call, because fn may add entries or advance time itself
        // and must not be found again.
        auto fn = std::move(it->second);
        if (it->first > st.elapsed_us) st.elapsed_us = it->first;
        st.timed.erase(it);
        fn();
    }
    // A callback may already have moved the clock beyond this target; time must not run backwards.
    if (target_elapsed > st.elapsed_us) st.elapsed_us = target_elapsed;
}

// Earliest elapsed time at which something outside the station happens.
int64_t next_outside_event() {
    int64_t next = INT64_MAX;
    int64_t dev = pc_next_device_event_us();
    if (dev != INT64_MAX) next = dev;
    if (!st.timed.empty()) next = std::min(next, st.timed.begin()->first);
    // A station that rests wakes when the operator types, as a real one does.
    if (st.rests && !st.script.empty() && st.empty_since_us >= 0) {
        const int64_t typed = st.empty_since_us + st.script.front().think_us;
        // Typing time that has already passed is left out, or it would hold every wait to the
        // smallest step.
        if (typed > st.elapsed_us) next = std::min(next, typed);
    }
    return next;
}

// With a first empty look at 4000 and a think time of 2000, the front step becomes ready at 6000.
bool script_ready() {
    return !st.script.empty() && st.empty_since_us >= 0 &&
           st.elapsed_us >= st.empty_since_us + st.script.front().think_us;
}

void run_step() {
    Step s = std::move(st.script.front());
    st.script.pop_front();
    // Cleared before the step acts, so the next step's think time needs a fresh empty look to
    // start from.
    st.empty_since_us = -1;
    st.streak = 0;
    switch (s.kind) {
    case Step::KEY:
        // Codes from 256 up carry a scan code with character 0: 315 gives scan 0x3B, which is F1.
        if (s.code >= 256) pc_key_push(0, uint8_t(s.code - 256));
        else pc_key_push(uint8_t(s.code), 0);
        break;
    case Step::CALL: s.fn(); break;
    case Step::WAIT: break;
    }
}

// --- PcHost operations

int64_t host_now_us() { return st.elapsed_us; }
int64_t host_calendar_us() { return st.base_us + st.elapsed_us; }

void host_local_time(int64_t us, struct tm* out) {
    time_t t = time_t(us / 1000000);
    gmtime_r(&t, out);
}

// May return before the deadline, since an outside event ends the wait early; callers have to look
// at the clock again.
void host_wait_until(int64_t deadline_us) {
    ++st.waits;
    int64_t target = std::min(deadline_us, next_outside_event());
    // Even a deadline already past costs a microsecond, so a loop of such waits ends at the time
    // limit instead of spinning forever.
    if (target <= st.elapsed_us) target = st.elapsed_us + 1;
    advance_to(target);
    // A pause right after an empty look is the station waiting for a key.
    if (st.streak >= 1 && pc_video.generation == st.seen_generation && pc_key_count() == 0 &&
        script_ready())
        run_step();
}

void host_idle_poll(int64_t until_us) {
    int64_t target = until_us != INT64_MAX && until_us > st.elapsed_us ? until_us : st.elapsed_us + POLL_QUANTUM_US;
    target = std::min(target, next_outside_event());
    if (target <= st.elapsed_us) target = st.elapsed_us + 1;
    advance_to(target);
}

void host_poll_input() {
    // Unread keys mean the station is not waiting, so both the think time and the count of looks
    // start over.
    if (pc_key_count() != 0) {
        st.empty_since_us = -1;
        st.streak = 0;
        return;
    }
    // A redraw restarts the count of looks but leaves empty_since_us alone, so think time goes on
    // running.
    if (pc_video.generation != st.seen_generation) {
        st.seen_generation = pc_video.generation;
        st.streak = 0;
    }
    ++st.streak;
    if (st.empty_since_us < 0) st.empty_since_us = st.elapsed_us;
    // Looking again and again without drawing anything is waiting.
    while (st.streak >= 2 && pc_key_count() == 0 && script_ready()) {
        bool was_key = st.script.front().kind == Step::KEY;
        run_step();
        // One key at a time: the station must read this one before the next is typed. CALL and
        // WAIT steps let the loop go on.
        if (was_key) break;
        // run_step cleared these; setting them again lets a following step with no think time run
        // within this same poll.
        st.empty_since_us = st.elapsed_us;
        st.streak = 2;
    }
}

void host_present(bool) {}

void host_tone(int freq) { st.tones.push_back({st.elapsed_us / 1000, freq}); }

int host_run_editor(const char* editor, const char* file) {
    st.editor_runs.push_back({editor, file});
    if (st.on_editor) st.on_editor(st.editor_runs.back());
    return 0;
}

// Throws instead of ending the process, so control unwinds to the test.
[[noreturn]] void host_exit(int code, const char* fatal_text) {
    throw ProcessExit{code, fatal_text ? fatal_text : ""};
}

const PcHost test_host = {
    "test",          host_now_us,     host_calendar_us, host_local_time, host_wait_until, host_idle_poll,
    host_poll_input, host_present,    host_tone,        host_run_editor, host_exit,       &test_disk,
};

}  // namespace

void test_host_install() {
    st = TestHostState{};
    test_disk_install();
    st.base_us = civil_from(2026, 3, 2, 10, 15, 0);
    pc_install_host(&test_host);
    pc_power_on();
    // Read after power-on, so that the picture it leaves does not count as a change at the first
    // poll.
    st.seen_generation = pc_video.generation;
}

void test_host_allow_rest(bool allowed) {
    st.rests = allowed;
    pc_allow_rest(allowed);
}

int64_t test_host_wait_count() { return st.waits; }

void test_host_set_time(int year, int month, int day, int hour, int minute, int second) {
    // Elapsed time is taken off because host_calendar_us adds it back: 3 s after install, setting
    // 10:00:00 stores 09:59:57.
    st.base_us = civil_from(year, month, day, hour, minute, second) - st.elapsed_us;
}

void test_host_step_calendar(int64_t seconds) { st.base_us += seconds * 1000000; }

int64_t test_host_now_ms() { return st.elapsed_us / 1000; }
int64_t test_host_now_us() { return st.elapsed_us; }
void test_host_advance_ms(int64_t ms) { advance_to(st.elapsed_us + ms * 1000); }
void test_host_advance_us(int64_t us) { advance_to(st.elapsed_us + us); }
void test_host_set_time_limit_ms(int64_t ms) { st.limit_us = ms * 1000; }

void test_host_type_key(int code, int think_ms) {
    st.script.push_back({Step::KEY, code, nullptr, int64_t(think_ms) * 1000});
}

// Think time applies to each character, so two characters at 100 ms take at least 200 ms of
// virtual time.
void test_host_type_text(const char* text, int think_ms) {
    for (; *text; ++text) test_host_type_key(static_cast<unsigned char>(*text), think_ms);
}

void test_host_script(std::function<void()> fn, int think_ms) {
    st.script.push_back({Step::CALL, 0, std::move(fn), int64_t(think_ms) * 1000});
}

void test_host_wait_ms(int64_t ms) { st.script.push_back({Step::WAIT, 0, nullptr, ms * 1000}); }

void test_host_push_key_now(int code) {
    if (code >= 256) pc_key_push(0, uint8_t(code - 256));
    else pc_key_push(uint8_t(code), 0);
}

// at_ms counts from install, not from now; a time already past runs at the next advance, without
// turning the clock back.
void test_host_at(int64_t at_ms, std::function<void()> fn) {
    st.timed.emplace(at_ms * 1000, std::move(fn));
}

size_t test_host_script_left() { return st.script.size(); }

uint16_t test_host_cell(int col, int row) {
    // Columns and rows count from 1; a position outside the buffer reads as an empty cell, 0.
    if (col < 1 || col > PC_COLUMNS || row < 1 || row > PC_MAX_ROWS) return 0;
    return pc_video.cells[row - 1][col - 1];
}
// The low byte is the character and the high byte the attribute: 0x1F41 is 'A' with attribute
// 0x1F.
uint8_t test_host_char(int col, int row) { return uint8_t(test_host_cell(col, row) & 0xFF); }
uint8_t test_host_attr(int col, int row) { return uint8_t(test_host_cell(col, row) >> 8); }

// Columns are clamped to the screen. Characters beyond ASCII take several UTF-8 bytes, so byte
// positions in the result need not match columns.
std::string test_host_row(int row, int from_col, int to_col) {
    std::string out;
    for (int c = std::max(from_col, 1); c <= std::min(to_col, PC_COLUMNS); ++c)
        cp437_append_utf8(out, test_host_char(c, row));
    return out;
}

std::string test_host_screen() {
    std::string out;
    for (int r = 1; r <= pc_video.rows; ++r) {
        if (r > 1) out += '\n';
        out += test_host_row(r);
    }
    return out;
}

// Refers to the live list, which later tones, clearing or a new install change.
const std::vector<ToneEvent>& test_host_tones() { return st.tones; }
void test_host_clear_tones() { st.tones.clear(); }
const std::vector<EditorRun>& test_host_editor_runs() { return st.editor_runs; }
void test_host_on_editor(std::function<void(const EditorRun&)> fn) { st.on_editor = std::move(fn); }
