// The emulated PC's core: host bridge, video memory, keyboard buffer, clock,
// speaker, the port bus, interrupt vectors and their delivery.
#include "pc/pc.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include "pc/pic.h"
#include "pc/uart.h"

// ---------------------------------------------------------------- host

namespace {

// The PC before a host is installed reads the system's clocks itself: the
// host bridges are above the core, never below it.
int64_t fallback_clock_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
int64_t fallback_monotonic_us() { return fallback_clock_us(CLOCK_MONOTONIC); }
int64_t fallback_calendar_us() { return fallback_clock_us(CLOCK_REALTIME); }

void fallback_local_time(int64_t us, struct tm* out) {
    time_t t = time_t(us / 1000000);
    localtime_r(&t, out);
}

void fallback_wait_until(int64_t deadline_us) {
    int64_t now = fallback_monotonic_us();
    if (deadline_us > now) usleep(useconds_t(deadline_us - now < 100000 ? deadline_us - now : 100000));
}

void fallback_idle_poll(int64_t) {}
void fallback_poll_input() {}
void fallback_present(bool) {}
void fallback_tone(int) {}
int fallback_run_editor(const char*, const char*) { return -1; }
[[noreturn]] void fallback_exit(int code, const char*) { std::exit(code); }

const PcHost fallback_host = {
    "none",          fallback_monotonic_us, fallback_calendar_us, fallback_local_time,
    fallback_wait_until, fallback_idle_poll, fallback_poll_input, fallback_present,
    fallback_tone,       fallback_run_editor, fallback_exit,
};

const PcHost* host = &fallback_host;
// Calendar, and time since local midnight, minus the monotonic clock at the
// clock's start: the station's seconds read as the calendar's did (far from
// the 0 its state starts at), the timer's ticks as the BIOS count did.
int64_t seconds_base_us;
int64_t midnight_base_us;
// The deadline of the pause that ended last, until something else waits.
constexpr int64_t NO_PAUSE = INT64_MIN;
int64_t pause_end_us = NO_PAUSE;
bool rest_allowed = false;
uint32_t interrupts_served;  // counts the handlers run, for a rest to tell

int handler_depth;  // interrupt handlers running

// Every wait but a pause: the next pause starts from its own call. Inside
// an interrupt handler nothing waits: a handler's second look at a register
// is no busy-wait, and the clock may not run (nor the host sleep) under it.
void host_idle_poll(int64_t until_us) {
    if (handler_depth > 0) return;
    pause_end_us = NO_PAUSE;
    host->idle_poll(until_us);
}

}  // namespace

void pc_install_host(const PcHost* h) {
    host = h ? h : &fallback_host;
    pause_end_us = NO_PAUSE;
    rest_allowed = false;
}
const PcHost* pc_host() { return host; }

// ---------------------------------------------------------------- video

PcVideo pc_video;

static void clear_video() {
    ++pc_video.generation;
    for (auto& row : pc_video.cells)
        for (auto& cell : row) cell = 0x0720;
    pc_video.cursor_x = 0;
    pc_video.cursor_y = 0;
    pc_video.cursor_shape = 2;
}

void pc_set_video_mode(int16_t mode) {
    pc_video.mode = mode == 64 ? 64 : 3;
    pc_video.rows = mode == 64 ? 50 : 25;
    clear_video();
}

// ---------------------------------------------------------------- keyboard

namespace {
constexpr int KEY_BUFFER_SIZE = 16;  // the BIOS buffer holds 15 keys
PcKey key_buffer[KEY_BUFFER_SIZE];
int key_head;
int key_tail;
}  // namespace

int pc_key_count() { return (key_tail - key_head + KEY_BUFFER_SIZE) % KEY_BUFFER_SIZE; }

void pc_key_push(uint8_t ch, uint8_t scan) {
    int next = (key_tail + 1) % KEY_BUFFER_SIZE;
    if (next == key_head) return;  // full: the BIOS beeps and drops the key
    key_buffer[key_tail] = {ch, scan};
    key_tail = next;
}

bool pc_key_waiting() {
    pc_service();
    host->poll_input();
    if (pc_key_count() > 0) return true;
    host_idle_poll(INT64_MAX);
    return false;
}

bool pc_key_arrived() {
    pc_service();
    host->poll_input();
    return pc_key_count() > 0;
}

PcKey pc_key_pop() {
    if (!pc_key_count()) return {0, 0};
    PcKey k = key_buffer[key_head];
    key_head = (key_head + 1) % KEY_BUFFER_SIZE;
    return k;
}

void pc_key_clear() { key_head = key_tail = 0; }

// ---------------------------------------------------------------- clock

void pc_clock_start() {
    int64_t now = host->now_us();
    int64_t calendar = host->calendar_us();
    struct tm tm {};
    host->local_time(calendar, &tm);
    seconds_base_us = calendar - now;
    midnight_base_us = (int64_t(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000000 + calendar % 1000000 - now;
}

int64_t pc_now_us() {
    pc_service();
    return host->now_us();
}

int64_t pc_clock_us() { return host->now_us(); }

int32_t pc_now_seconds() {
    // A program that reads the clock in a loop is polling it: let time move.
    pc_service();
    host_idle_poll(INT64_MAX);
    return int32_t((host->now_us() + seconds_base_us) / 1000000);
}

void pc_local_time(struct tm* out, int* hundredths) {
    pc_service();
    int64_t us = host->calendar_us();
    host->local_time(us, out);
    if (hundredths) *hundredths = int((us % 1000000) / 10000);
}

void pc_pause_ms(uint16_t ms) {
    int64_t called = host->now_us();
    int64_t span = int64_t(ms) * 1000;
    // Straight after another pause (a step of a tone sweep) this one starts
    // at that one's deadline, so the host's late wake-ups do not add up. A
    // hold-up longer than the pause and 20 ms is not made up.
    constexpr int64_t MAX_CATCH_UP_US = 20000;
    bool chained = pause_end_us != NO_PAUSE && called - pause_end_us < std::max(span, MAX_CATCH_UP_US);
    int64_t deadline = (chained ? pause_end_us : called) + span;
    host->present(true);
    for (;;) {
        pc_service();
        int64_t now = host->now_us();
        if (now >= deadline) break;
        int64_t until = deadline;
        int64_t dev = pc_next_device_event_us();
        if (dev < until) until = dev;
        if (until <= now) until = now + 1;
        host->wait_until(until);
    }
    pc_service();
    pause_end_us = deadline;
}

void pc_idle(int64_t until_us) {
    pc_service();
    host_idle_poll(until_us);
}

void pc_idle_until_second(int32_t second) {
    pc_idle(int64_t(second) * 1000000 - seconds_base_us);
}

void pc_allow_rest(bool allowed) { rest_allowed = allowed; }

bool pc_rest(int64_t since_us, int64_t until_us) {
    if (!rest_allowed) return false;
    // What came since the caller last looked is its to handle first.
    const uint32_t served = interrupts_served;
    pc_service();
    if (interrupts_served != served) return false;
    // Keys typed meanwhile, and a lone Esc whose wait is over.
    host->poll_input();
    if (pc_key_count() > 0) return false;
    constexpr int64_t SECOND_US = 1000000;
    const int64_t now = host->now_us();
    // Whatever counts seconds or shows the time changes only at the next
    // second of either clock after the loop looked; both run at the same
    // rate between steps.
    const int64_t seconds_us = since_us + seconds_base_us;
    const int64_t next_second = since_us + SECOND_US - (seconds_us % SECOND_US + SECOND_US) % SECOND_US;
    const int64_t calendar_us = host->calendar_us() - (now - since_us);
    const int64_t next_calendar_second = since_us + SECOND_US - (calendar_us % SECOND_US + SECOND_US) % SECOND_US;
    const int64_t until = std::min({until_us, next_second, next_calendar_second, pc_next_device_event_us()});
    if (until <= now) return false;
    pause_end_us = NO_PAUSE;
    host->wait_until(until);
    pc_service();
    return true;
}

namespace {
// The timer runs at 1193182 / 65536 Hz.
uint32_t ticks_since_midnight(int64_t us) { return uint32_t(us * 1193182 / 65536 / 1000000); }
}  // namespace

uint32_t pc_bios_ticks() {
    pc_service();
    int64_t us = host->calendar_us();
    struct tm tm {};
    host->local_time(us, &tm);
    return ticks_since_midnight((int64_t(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000000 + us % 1000000);
}

uint32_t pc_timer_ticks() {
    pc_service();
    constexpr int64_t DAY_US = int64_t(86400) * 1000000;
    return ticks_since_midnight(((host->now_us() + midnight_base_us) % DAY_US + DAY_US) % DAY_US);
}

// ---------------------------------------------------------------- speaker

void pc_tone_on(int freq) { host->tone(freq > 0 ? freq : 0); }
void pc_tone_off() { host->tone(0); }

// ---------------------------------------------------------------- I/O ports

namespace {
struct PortRange {
    uint16_t first;
    uint16_t count;
    PcPortRead rd;
    PcPortWrite wr;
    PcPortSettles settles;
};
PortRange port_ranges[16];
int port_range_count;

// The last access, to tell a program polling a port from one that looks once.
struct LastRead {
    bool valid;
    uint16_t port;
    uint8_t value;
};
LastRead last_read;

const PortRange* find_port(uint16_t port) {
    for (int i = 0; i < port_range_count; ++i) {
        const PortRange& r = port_ranges[i];
        if (port >= r.first && port < r.first + r.count) return &r;
    }
    return nullptr;
}
}  // namespace

void pc_register_ports(uint16_t first, uint16_t count, PcPortRead rd, PcPortWrite wr, PcPortSettles settles) {
    for (int i = 0; i < port_range_count; ++i)
        if (port_ranges[i].first == first) {
            port_ranges[i] = {first, count, rd, wr, settles};
            return;
        }
    if (port_range_count < 16) port_ranges[port_range_count++] = {first, count, rd, wr, settles};
}

uint8_t pc_inb(uint16_t port) {
    pc_service();
    const PortRange* r = find_port(port);
    uint8_t value = r && r->rd ? r->rd(port) : 0xFF;
    // The same value again from the same port: a busy-wait (a program waiting
    // for the transmitter, say). Let the host move on to when it changes.
    bool repeated = last_read.valid && last_read.port == port && last_read.value == value;
    last_read = {true, port, value};
    if (repeated && r && r->settles) host_idle_poll(r->settles(port));
    return value;
}

void pc_outb(uint16_t port, uint8_t value) {
    pc_service();
    last_read.valid = false;
    const PortRange* r = find_port(port);
    if (r && r->wr) r->wr(port, value);
}

// ---------------------------------------------------------------- interrupts

namespace {
PcHandler vectors[256];
bool interrupt_flag = true;
PcInterruptAck interrupt_ack;
const PcDevicePoll* devices[8];
int device_count;
void (*resets[8])();
int reset_count;
int service_depth;
}  // namespace

PcHandler pc_get_vector(uint8_t n) { return vectors[n]; }
void pc_set_vector(uint8_t n, PcHandler h) { vectors[n] = h; }
void pc_disable_interrupts() { interrupt_flag = false; }
void pc_enable_interrupts() {
    interrupt_flag = true;
    pc_service();
}
bool pc_interrupts_enabled() { return interrupt_flag; }
void pc_set_interrupt_controller(PcInterruptAck ack) { interrupt_ack = ack; }

void pc_register_device(const PcDevicePoll* dev) {
    for (int i = 0; i < device_count; ++i)
        if (devices[i] == dev) return;
    if (device_count < 8) devices[device_count++] = dev;
}

void pc_register_reset(void (*reset)()) {
    for (int i = 0; i < reset_count; ++i)
        if (resets[i] == reset) return;
    if (reset_count < 8) resets[reset_count++] = reset;
}

int pc_collect_wake_fds(int* fds, int max) {
    int n = 0;
    for (int i = 0; i < device_count && n < max; ++i)
        if (devices[i]->wake_fds) n += devices[i]->wake_fds(fds + n, max - n);
    return n;
}

int64_t pc_next_device_event_us() {
    int64_t next = INT64_MAX;
    for (int i = 0; i < device_count; ++i)
        if (devices[i]->next_event_us) {
            int64_t t = devices[i]->next_event_us();
            if (t < next) next = t;
        }
    return next;
}

void pc_service() {
    // Handlers call back into the PC; a few levels of nesting is what the
    // hardware allows (higher-priority lines), more means a fault.
    if (service_depth > 4) return;
    ++service_depth;
    for (int i = 0; i < device_count; ++i)
        if (devices[i]->poll) devices[i]->poll();
    while (interrupt_flag && interrupt_ack) {
        int v = interrupt_ack();
        if (v < 0) break;
        PcHandler h = vectors[v & 0xFF];
        // The CPU clears IF on entry; IRET restores it.
        interrupt_flag = false;
        ++interrupts_served;
        ++handler_depth;
        if (h) h();
        --handler_depth;
        interrupt_flag = true;
    }
    --service_depth;
    host->present(false);
}

// ---------------------------------------------------------------- reset

void pc_reset() {
    pc_set_video_mode(3);
    pc_key_clear();
    for (auto& v : vectors) v = nullptr;
    interrupt_flag = true;
    pause_end_us = NO_PAUSE;
    last_read.valid = false;
    handler_depth = 0;
    for (int i = 0; i < reset_count; ++i) resets[i]();
}

void pc_power_on() {
    // The board's devices register with the bus (again, on a cold start:
    // registration replaces what was there), then everything starts from
    // its power-on state.
    pic_install();
    uart_install();
    pc_clock_start();
    pc_reset();
}

[[noreturn]] void pc_exit(int code, const char* fatal_text) {
    host->exit(code, fatal_text);
    std::abort();  // a host's exit that came back
}

namespace {
void (*end_hook)(int);
}  // namespace

void pc_set_end_hook(void (*hook)(int signal_number)) { end_hook = hook; }

void pc_run_end_hook(int signal_number) {
    void (*hook)(int) = end_hook;
    end_hook = nullptr;  // once, whatever the hook itself calls
    if (hook) hook(signal_number);
}
