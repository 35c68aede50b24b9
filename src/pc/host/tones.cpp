// Speaker sinks: PC speaker, sound card, log file, silence.
#include "pc/host/tones.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#ifdef VELDAR_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#include "pc/host/host_clock.h"

namespace {

// The log sink alone reads this, for its start time and for each line, so a replacement clock has
// to be set before the log is opened for both to count from the same zero.
int64_t (*clock_us)() = host_monotonic_us;

// One way of making sound. An open function prepares its descriptor or thread and only then points
// sink at its table; from there tones_set and tones_close reach the output through these pointers.
// set takes a frequency in Hz, with 0 meaning silence.
struct Sink {
    const char* name;
    void (*set)(int freq);
    void (*close)();
};

void none_set(int) {}
void none_close() {}
const Sink NONE_SINK = {"none", none_set, none_close};

// Never null: with nothing open it points at the silent table, so callers use it without a check.
const Sink* sink = &NONE_SINK;
// What the sink was last told, kept so that tones_set can drop repeats.
int current_freq = 0;

// ---------------------------------------------------------------- log

int log_fd = -1;
int64_t log_start_us = 0;

// Times are cut to whole milliseconds: 440 Hz set 1,234,999 us after opening is logged as "1234 on
// 440".
void log_set(int freq) {
    if (log_fd < 0) return;
    std::string line = tone_log_line((clock_us() - log_start_us) / 1000, freq);
    // One write per line, so lines from an appending reader never interleave.
    ssize_t w = write(log_fd, line.data(), line.size());
    (void)w;
}

void log_close() {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
}

const Sink LOG_SINK = {"log", log_set, log_close};

// An existing file is kept and appended to, while the times start again from 0 at each open.
int open_log(const char* path, std::string* reason) {
    log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        if (reason) *reason = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return 0;
    }
    log_start_us = clock_us();
    sink = &LOG_SINK;
    return 1;
}

// ---------------------------------------------------------------- PC speaker

int speaker_fd = -1;
bool speaker_is_console = false;  // KIOCSOUND on a virtual console, else evdev

void speaker_set(int freq) {
    if (speaker_fd < 0) return;
    // The console wants a divisor, so 440 Hz becomes 1193182 / 440 = 2711; 0 stops the sound and
    // must not reach the division. The input device below takes the frequency itself.
    if (speaker_is_console) {
        // The console takes the timer divisor of the 8253's 1.19 MHz clock.
        ioctl(speaker_fd, KIOCSOUND, freq > 0 ? 1193182 / freq : 0);
        return;
    }
    input_event ev{};
    ev.type = EV_SND;
    ev.code = SND_TONE;
    ev.value = freq;
    ssize_t w = write(speaker_fd, &ev, sizeof ev);
    (void)w;
}

// A console tone lasts until another call ends it, so silence goes out while the descriptor is
// still usable. Standard input belongs to the process and stays open.
void speaker_close() {
    if (speaker_fd < 0) return;
    speaker_set(0);
    if (speaker_fd != STDIN_FILENO) close(speaker_fd);
    speaker_fd = -1;
}

const Sink SPEAKER_SINK = {"pcspkr", speaker_set, speaker_close};

bool read_line_of(const char* path, char* buf, size_t size) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    bool ok = std::fgets(buf, int(size), f) != nullptr;
    std::fclose(f);
    if (ok) buf[std::strcspn(buf, "\n")] = 0;
    return ok;
}

// A device may offer only a bell; the SND_TONE bit tells that it accepts a frequency.
bool device_has_tone(int fd) {
    unsigned long bits = 0;
    if (ioctl(fd, EVIOCGBIT(EV_SND, sizeof bits), &bits) < 0) return false;
    return (bits >> SND_TONE) & 1;
}

// The kernel's pcspkr driver registers an input device named "PC Speaker".
int open_speaker_input(std::string* why) {
    DIR* d = opendir("/sys/class/input");
    if (!d) return -1;
    int fd = -1;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "event", 5) != 0) continue;
        char path[300], name[128];
        std::snprintf(path, sizeof path, "/sys/class/input/%s/device/name", e->d_name);
        if (!read_line_of(path, name, sizeof name) || std::strcmp(name, "PC Speaker") != 0) continue;
        std::snprintf(path, sizeof path, "/dev/input/%s", e->d_name);
        fd = open(path, O_WRONLY | O_CLOEXEC);
        // The scan goes on after a failed open, and *why keeps the last failure. If no matching
        // device turns up, the caller's general text stays in place.
        if (fd < 0) {
            *why = std::string(path) + ": " + std::strerror(errno);
            continue;
        }
        // Leaves the loop with the descriptor open; it passes to the caller.
        if (device_has_tone(fd)) break;
        close(fd);
        fd = -1;
    }
    closedir(d);
    return fd;
}

int open_speaker(std::string* reason) {
    std::string why = "the kernel offers no PC speaker (no \"PC Speaker\" input device, not on a virtual console)";
    int fd = open_speaker_input(&why);
    if (fd >= 0) {
        speaker_fd = fd;
        speaker_is_console = false;
        sink = &SPEAKER_SINK;
        return 1;
    }
    // On a virtual console the console driver sounds the speaker itself.
    int mode = 0;
    // The first call succeeds only on a virtual console; the second, asking for silence, tests
    // without a noise whether sounding the speaker is permitted.
    if (ioctl(STDIN_FILENO, KDGETMODE, &mode) == 0 && ioctl(STDIN_FILENO, KIOCSOUND, 0) == 0) {
        speaker_fd = STDIN_FILENO;
        speaker_is_console = true;
        sink = &SPEAKER_SINK;
        return 1;
    }
    if (reason) *reason = why;
    return 0;
}

// ---------------------------------------------------------------- sound card

#ifdef VELDAR_HAVE_ALSA

constexpr unsigned ALSA_RATE = 48000;
constexpr int ALSA_PERIOD = 240;            // 5 ms
constexpr unsigned ALSA_LATENCY_US = 30000;  // kept short so tones follow the cues
constexpr int ALSA_IDLE_PERIODS = 40;       // silence after which the card is let go
constexpr int16_t ALSA_LEVEL = 6000;

snd_pcm_t* pcm = nullptr;
std::thread alsa_thread;
std::mutex alsa_mutex;
std::condition_variable alsa_wake;
// Atomic because the playing thread reads it once per period without holding the mutex.
std::atomic<int> alsa_freq{0};
bool alsa_quit = false;

void alsa_quiet_errors(const char*, int, const char*, int, const char*, ...) {}

// Writes a square wave while a tone is on and silence for a short while
// after it, so each tone keeps its length on the card; then stops the card
// until the next tone.
void alsa_run() {
    int16_t buf[ALSA_PERIOD];
    double phase = 0;
    bool running = false;
    int silent_periods = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(alsa_mutex);
            // Only a stopped card waits here. While running, the loop takes the lock just to look
            // at alsa_quit, and the blocking write below sets its pace.
            if (!running) alsa_wake.wait(lock, [] { return alsa_quit || alsa_freq.load() > 0; });
            if (alsa_quit) break;
        }
        int freq = alsa_freq.load();
        if (!running) {
            // Draining leaves the stream stopped, and it takes no samples until it is prepared
            // again.
            snd_pcm_prepare(pcm);
            running = true;
            silent_periods = 0;
            phase = 0;
        }
        if (freq > 0) {
            silent_periods = 0;
            // The part of a cycle each sample advances: 440 / 48000 is about 0.0092, so a cycle
            // takes some 109 samples. phase carries over from one buffer to the next, which keeps
            // the wave unbroken at the border.
            double step = double(freq) / ALSA_RATE;
            for (int16_t& s : buf) {
                s = phase < 0.5 ? ALSA_LEVEL : int16_t(-ALSA_LEVEL);
                phase += step;
                if (phase >= 1) phase -= 1;
            }
        } else {
            std::memset(buf, 0, sizeof buf);
            // Forty silent periods, 200 ms, are written; the next one drains the card instead and
            // goes back to waiting.
            if (++silent_periods > ALSA_IDLE_PERIODS) {
                snd_pcm_drain(pcm);
                running = false;
                continue;
            }
        }
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, buf, ALSA_PERIOD);
        // Recovery handles an underrun or a suspend. If it fails, the stream is prepared afresh
        // before the next write.
        if (n < 0 && snd_pcm_recover(pcm, int(n), 1) < 0) running = false;
    }
    snd_pcm_drop(pcm);
}

void alsa_set(int freq) {
    alsa_freq.store(freq);
    // The frequency is stored before the lock is taken, so the thread either sees it in its wait
    // condition or is already asleep when notified; without the lock the wake-up could fall
    // between the two and be lost. Silence needs no wake-up, as a running thread reads it at its
    // next period.
    if (freq > 0) {
        std::lock_guard<std::mutex> lock(alsa_mutex);
        alsa_wake.notify_one();
    }
}

void alsa_close() {
    if (!pcm) return;
    {
        std::lock_guard<std::mutex> lock(alsa_mutex);
        alsa_quit = true;
        alsa_freq.store(0);
    }
    alsa_wake.notify_one();
    // The thread still uses pcm until it ends, so the join has to come before the close.
    if (alsa_thread.joinable()) alsa_thread.join();
    snd_pcm_close(pcm);
    pcm = nullptr;
}

const Sink ALSA_SINK = {"alsa", alsa_set, alsa_close};

int open_alsa(std::string* reason) {
    snd_lib_error_set_handler(alsa_quiet_errors);
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (err == 0)
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, ALSA_RATE, 1,
                                 ALSA_LATENCY_US);
    if (err < 0) {
        // pcm is set here when the device opened but refused the parameters.
        if (pcm) snd_pcm_close(pcm);
        pcm = nullptr;
        if (reason) *reason = std::string("cannot open the default sound device: ") + snd_strerror(err);
        return 0;
    }
    // An earlier alsa_close leaves this true, which would end the new thread at once.
    alsa_quit = false;
    alsa_freq.store(0);
    alsa_thread = std::thread(alsa_run);
    sink = &ALSA_SINK;
    return 1;
}

#else

int open_alsa(std::string* reason) {
    if (reason) *reason = "this build has no sound card support (ALSA was not found when it was built)";
    return 0;
}

#endif

}  // namespace

std::string tone_log_line(int64_t ms, int freq) {
    char buf[64];
    if (freq > 0)
        std::snprintf(buf, sizeof buf, "%lld on %d\n", static_cast<long long>(ms), freq);
    else
        std::snprintf(buf, sizeof buf, "%lld off\n", static_cast<long long>(ms));
    return buf;
}

void tones_use_clock(int64_t (*now_us)()) { clock_us = now_us ? now_us : host_monotonic_us; }

int tones_open(const char* spec, std::string* reason) {
    // The old sink is released first, so a failed open leaves silence rather than the previous
    // sink.
    tones_close();
    if (!spec || !*spec || std::strcmp(spec, "auto") == 0) {
        // auto passes no reason because falling through to silence still counts as success. The
        // sound card is tried only if the speaker fails.
        if (open_speaker(nullptr) || open_alsa(nullptr)) return 1;
        sink = &NONE_SINK;
        return 1;
    }
    if (std::strcmp(spec, "none") == 0) {
        sink = &NONE_SINK;
        return 1;
    }
    if (std::strcmp(spec, "pcspkr") == 0) return open_speaker(reason);
    if (std::strcmp(spec, "alsa") == 0) return open_alsa(reason);
    if (std::strncmp(spec, "log:", 4) == 0) {
        if (!spec[4]) {
            if (reason) *reason = "log: needs a file name (log:FILE)";
            return 0;
        }
        return open_log(spec + 4, reason);
    }
    if (reason) *reason = "unknown sound sink (use auto, pcspkr, alsa, none or log:FILE)";
    return 0;
}

void tones_set(int freq) {
    if (freq < 0) freq = 0;
    if (freq == current_freq) return;
    current_freq = freq;
    sink->set(freq);
}

// Silence goes out before the close, so a log gets its final "off" line. Clearing current_freq
// lets the next sink receive its first tone even at the same frequency.
void tones_close() {
    if (current_freq) sink->set(0);
    current_freq = 0;
    sink->close();
    sink = &NONE_SINK;
}

const char* tones_sink_name() { return sink->name; }
