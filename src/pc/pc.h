// The emulated PC: the hardware and DOS services the station was written for.
// Owns video memory, the BIOS keyboard buffer, the clock and timer ticks, the
// speaker, the I/O port bus with its interrupt vectors and interrupt flag,
// text-mode file streams and the command interpreter. The terminal, the
// clocks, the speaker, the editor and the process end go through the
// installed PcHost, the serial lines through their own line operations;
// the file services by handle (create new, commit, rename, make folder...)
// through the host's disk (PcDisk); text streams, DIR and DEL use the
// host's file system directly, as DOS used its disk.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------- host bridge

// What the disk says of a name (or of an open file).
enum PcFileKind : int16_t {
    PC_KIND_FILE = 0,
    PC_KIND_FOLDER = 1,
    PC_KIND_LINK = 2,  // only when links are not followed
    PC_KIND_OTHER = 3, // a FIFO, a device, a socket: nothing DOS knew
};
struct PcFileInfo {
    int16_t kind;
    int64_t size;
    // The same file under two names has the same pair.
    uint64_t device;
    uint64_t node;
    bool others_may_read;  // group or others may read it
};

// The host's disk under the PC's file services by handle. Paths are host
// paths. Each operation answers 0 (or a handle, a count) or a negative
// errno, PC_NOT_A_FILE for a name that holds no regular file. None waits
// on a FIFO or a device.
struct PcDisk {
    // A new file for reading and writing; -EEXIST when the name is taken,
    // by a link too, which is never written through.
    int (*create_new)(const char* path);
    // An existing regular file, for reading.
    int (*open_existing)(const char* path);
    int (*read_at)(int handle, int64_t at, void* data, int n);         // bytes read, 0 at the end
    int (*write_at)(int handle, int64_t at, const void* data, int n);  // bytes written, may be fewer
    int (*set_size)(int handle, int64_t size);
    int (*commit)(int handle);  // what was written is on the disk
    int (*close)(int handle);
    int (*handle_info)(int handle, PcFileInfo* out);
    int (*info)(const char* path, bool follow_links, PcFileInfo* out);
    // Never replaces a file: -EEXIST when to is taken.
    int (*rename)(const char* from, const char* to);
    // Puts from in place of to in one step, whatever to held.
    int (*replace)(const char* from, const char* to);
    // A second name of an existing file; -EEXIST when name is taken.
    int (*link)(const char* existing, const char* name);
    int (*remove)(const char* path);
    int (*make_folder)(const char* path);  // -EEXIST when the name is taken
};

struct PcHost {
    const char* name;
    // Microseconds on the monotonic clock, which every pause, time-out,
    // deadline and line's pacing runs on (real: CLOCK_MONOTONIC; test:
    // virtual). Every other clock value the PC and its hosts exchange is
    // one of these.
    int64_t (*now_us)();
    // Microseconds on the calendar clock (real: CLOCK_REALTIME; test:
    // virtual and settable), for the time of day and the date only: NTP or
    // a manual `date` may step it.
    int64_t (*calendar_us)();
    // Civil local time for a calendar clock value.
    void (*local_time)(int64_t calendar_us, struct tm* out);
    // Block until the monotonic clock reaches deadline_us or input (keys,
    // line data) may be waiting. May return early.
    void (*wait_until)(int64_t deadline_us);
    // Called by polls that found nothing to do (key_pressed with an empty
    // buffer, a busy-wait on a port). until_us is when the polled condition
    // will change by itself (INT64_MAX when unknown). The real host returns
    // at once; the test host moves its virtual clock here.
    void (*idle_poll)(int64_t until_us);
    // Move waiting keystrokes into the keyboard buffer (pc_key_push).
    void (*poll_input)();
    // Video memory may have changed: show it (the host rate-limits).
    void (*present)(bool force);
    // Speaker: frequency in Hz, 0 for silence.
    void (*tone)(int freq);
    // Run an editor on a file with the terminal handed over to it.
    // editor is the configured command line, file its single argument.
    int (*run_editor)(const char* editor, const char* file);
    // End the process (restores the terminal and host lines first).
    // fatal_text is the last FATAL event text, or null.
    // Must not return (clang takes no noreturn on a function pointer).
    void (*exit)(int code, const char* fatal_text);
    // The disk; a host without one answers -ENOSYS to every file service
    // by handle.
    const PcDisk* disk = nullptr;
};

void pc_install_host(const PcHost* host);
const PcHost* pc_host();
// Switch the PC on: the 8259, the four UARTs, video (mode 3, blank) and the
// clock come up, the keyboard is empty and no vector is hooked. Each host's
// install calls it once, after pc_install_host; calling it again is a cold
// start (host lines stay attached).
void pc_power_on();
// Back to power-on state: screen blank, mode 3, keyboard empty, vectors and
// devices reset. Keeps the host.
void pc_reset();

// Deliver pending interrupts and let devices poll their host side.
// Called at every entry into the PC (port access, clock read, pause, key poll).
void pc_service();

// ---------------------------------------------------------------- video

constexpr int PC_COLUMNS = 80;
constexpr int PC_MAX_ROWS = 50;

struct PcVideo {
    uint16_t cells[PC_MAX_ROWS][PC_COLUMNS];  // char low byte, attribute high byte
    int16_t mode;          // 3 (80x25) or 64 (80x50)
    int16_t rows;          // 25 or 50
    int16_t cursor_x;      // 0-based column
    int16_t cursor_y;      // 0-based row
    int16_t cursor_shape;  // 0 hidden, 2 normal
    uint32_t generation;   // counts writes, so observers can tell a change cheaply
};
extern PcVideo pc_video;

void pc_set_video_mode(int16_t mode);  // clears screen, normal cursor

// ---------------------------------------------------------------- keyboard

// One BIOS keyboard buffer entry: ASCII byte (0 for extended keys) and scan code.
struct PcKey {
    uint8_t ch;
    uint8_t scan;
};
void pc_key_push(uint8_t ch, uint8_t scan);  // dropped when the buffer is full
bool pc_key_waiting();                        // polls the host first
// The same without the idle poll of an empty buffer: for a look between the
// bytes of a transfer, which must not rest or move the test host's clock.
bool pc_key_arrived();
PcKey pc_key_pop();                           // caller checked pc_key_waiting
void pc_key_clear();
int pc_key_count();  // entries in the buffer, without polling the host

// ---------------------------------------------------------------- clock

// As the BIOS at power-on, takes the time of day from the calendar clock
// once; from then on the timer's tick count and the seconds run on the
// monotonic clock, so a step of the calendar never shortens or stretches a
// wait. pc_power_on calls it.
void pc_clock_start();
int64_t pc_now_us();       // the monotonic clock, for measuring intervals
// The same clock read as the host keeps it, delivering no interrupts: for
// code that serves them itself (a service pass) or runs in a handler.
int64_t pc_clock_us();
int32_t pc_now_seconds();  // seconds for time-outs, read as calendar seconds at the start
void pc_local_time(struct tm* out, int* hundredths);  // the calendar clock
// Wakes for line data and keeps serving interrupts. A pause that follows
// another with nothing polled in between runs from the previous one's end,
// as the UART's characters do, so a sequence of pauses lasts its sum.
void pc_pause_ms(uint16_t ms);
uint32_t pc_bios_ticks();  // 18.2 Hz ticks since midnight, as at 0040:006C
// The same count as the timer keeps it since power-on, for waits of a few
// ticks: it follows no step of the time of day.
uint32_t pc_timer_ticks();
// A busy-wait found nothing: serve interrupts and let the host move on.
// until_us: when the awaited condition will change by itself, or INT64_MAX.
void pc_idle(int64_t until_us);
// The same, for a wait that nothing but input (line data, keys) ends before
// pc_now_seconds() reaches second: the host may rest until then.
void pc_idle_until_second(int32_t second);
// An idle loop that looked at everything at since_us (the host's clock) and
// has nothing to do before until_us, nor before the next second of
// pc_now_seconds() or of the time of day after since_us, but to look for keys
// and line data rests: one wait of the host until the first of those, or
// until input comes (a key, line data, a signal, a step of the time of day),
// then the interrupts of what came are served. Returns at once, false, where
// the host does not let the station rest, when a key waits, or when one of
// those times has come already.
bool pc_rest(int64_t since_us, int64_t until_us);
// Whether pc_rest may wait. Off at every host install: a host that wants
// it (the real one) turns it on.
void pc_allow_rest(bool allowed);

// ---------------------------------------------------------------- speaker

void pc_tone_on(int freq);
void pc_tone_off();

// ---------------------------------------------------------------- serial lines

// What stands behind COMn's UART (1 to 4), for the station to show: the
// host line's device as configured, and its kind ("tty", "tcp", ...).
// "none" for either when no line is attached or n is no port.
const char* pc_line_device(int com);
const char* pc_line_kind(int com);

// ---------------------------------------------------------------- I/O ports

using PcPortRead = uint8_t (*)(uint16_t port);
using PcPortWrite = void (*)(uint16_t port, uint8_t value);
// The host clock value (microseconds) at which what the port reads will
// change by itself, INT64_MAX when not known.
using PcPortSettles = int64_t (*)(uint16_t port);
// A device answers for ports first .. first + count - 1. With settles, the
// bus takes the same value read twice in a row from a port for a program
// busy-waiting on it, and lets the host idle until the value may change.
void pc_register_ports(uint16_t first, uint16_t count, PcPortRead rd, PcPortWrite wr,
                       PcPortSettles settles = nullptr);
uint8_t pc_inb(uint16_t port);  // 0xFF where nothing answers
void pc_outb(uint16_t port, uint8_t value);

// ---------------------------------------------------------------- interrupts

using PcHandler = void (*)();
PcHandler pc_get_vector(uint8_t n);
void pc_set_vector(uint8_t n, PcHandler h);
void pc_disable_interrupts();  // CLI
void pc_enable_interrupts();   // STI
bool pc_interrupts_enabled();

// The interrupt controller: returns the vector of the highest-priority
// pending, unmasked, not-in-service line and marks it in service, or -1.
using PcInterruptAck = int (*)();
void pc_set_interrupt_controller(PcInterruptAck ack);

// A device that needs to look at its host side (a serial line) between the
// program's steps. wake_fd: a descriptor that becomes readable when the
// device has input (-1 for none); next_event_us: the next clock value at
// which the device has something to do (INT64_MAX for none).
// A wake descriptor with this bit set ends a wait when the descriptor turns
// writable (a connection made), not readable.
constexpr int PC_WAKE_WRITABLE = 1 << 30;
struct PcDevicePoll {
    void (*poll)();
    int (*wake_fds)(int* fds, int max);
    int64_t (*next_event_us)();
};
void pc_register_device(const PcDevicePoll* dev);
// For hosts: collect what may end a wait.
int pc_collect_wake_fds(int* fds, int max);
int64_t pc_next_device_event_us();

// Resets hooked by devices so pc_reset returns them to power-on state.
void pc_register_reset(void (*reset)());

// ---------------------------------------------------------------- files

// A DOS text-mode stream: CR LF reads as LF, byte 26 ends the file,
// LF writes as CR LF. Names are relative to the working directory;
// '\' counts as a directory separator.
struct PcFile;
PcFile* pc_fopen(const char* name, const char* mode);  // "r", "a", "w"; "rb" reads the bytes as stored
int pc_fgetc(PcFile* f);                              // byte or -1
char* pc_fgets(char* buf, int size, PcFile* f);       // as fgets
int pc_fputs(const char* s, PcFile* f);
int pc_vfprintf(PcFile* f, const char* fmt, va_list ap);
int pc_fprintf(PcFile* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void pc_rewind(PcFile* f);
int pc_fclose(PcFile* f);  // 0 on success
// Size and modification time of an open file, as it is now: 1, or 0 when
// they cannot be read.
struct PcFileStamp {
    int64_t size;
    int64_t modified_ns;
    bool operator==(const PcFileStamp&) const = default;
};
int pc_file_stamp(PcFile* f, PcFileStamp* out);
// Up to size bytes of a file opened "rb"; 0 at its end, -1 on an error.
int pc_fread(void* buf, int size, PcFile* f);
// Appends a record to a file in a single write, so that it is there whole or
// not at all even when the process is killed meanwhile; a write cut short
// (disk full) is taken back, and so is a tail without its line end that a
// kill or a power cut left, before the record goes on. A new or empty file gets header first, in the
// same write. 1 on success, 0 when the record could not be written.
int pc_append_whole(const char* name, const char* header, const char* record);
// Host path for a DOS-style name ('\' to '/').
void pc_host_path(const char* name, char* out, int size);

// The file services by handle, with DOS's meaning, through the host's
// disk. Names as for pc_fopen. Each answers 0 (a handle, a count) or a
// negative errno (PC_NOT_A_FILE: the name holds no regular file).
constexpr int PC_NOT_A_FILE = -4096;
// The reason for such an answer, in words.
const char* pc_disk_error(int code);
// Creates a new file for reading and writing, failing when the name exists.
int pc_create_new(const char* name);
// Opens an existing regular file for reading.
int pc_open_existing(const char* name);
// Up to n bytes from offset at: fewer only at the file's end.
int pc_read_at(int handle, int64_t at, void* data, int n);
// n bytes at offset at: the count that reached the file, errno saying why
// when fewer. A write the disk cuts short goes on from the first byte not
// written, never from the start.
int pc_write_at(int handle, int64_t at, const void* data, int n);
int pc_set_size(int handle, int64_t size);
// Commits the file to the disk: what was written survives a power cut.
int pc_commit(int handle);
int pc_close(int handle);
int pc_handle_info(int handle, PcFileInfo* out);
// What a name holds; with follow_links, what a link leads to.
int pc_file_info(const char* name, bool follow_links, PcFileInfo* out);
// DOS's rename: never replaces a file (-EEXIST when to is taken).
int pc_rename(const char* from, const char* to);
// The one rename that replaces: from takes the place of to in one step, so
// that to names a whole file at every moment. Only for a name the station
// means to replace (the newest version of a program, parts.ini).
int pc_replace(const char* from, const char* to);
// A second name of the same file (-EEXIST when name is taken).
int pc_link(const char* existing, const char* name);
int pc_remove(const char* name);
int pc_make_folder(const char* name);

// ---------------------------------------------------------------- commands

// The command interpreter: DIR /ON /B /S spec > file and DEL file are
// built in and never reach a shell. Anything else is refused (returns -1).
int pc_run_command(const char* command);
// Built-in listing, also used by pc_run_command: 0, -1 when the listing
// could not be written whole, PC_LISTING_TOO_LONG when it passed its bound.
// Links to folders are listed but never walked.
constexpr int PC_LISTING_TOO_LONG = -2;
int pc_dir_listing(const char* spec, const char* out_file);
// The listing's bounds: at most max_lines lines (0: any number), and whether
// it walks into folders of another file system than the one it starts on.
void pc_set_listing_bounds(int32_t max_lines, bool cross_file_systems);
// Folders the last listing found but could not read, named as it would
// have named them.
int pc_listing_unreadable_count();
const char* pc_listing_unreadable(int i);
// Run the configured editor on one file; the file is passed as its own
// argument, never pasted into a command text.
int pc_run_editor(const char* editor, const char* file);

// ---------------------------------------------------------------- process

[[noreturn]] void pc_exit(int code, const char* fatal_text);
// What the station records when a signal ends it (SIGTERM, SIGHUP, SIGQUIT,
// SIGINT): the host runs it once, from the next host call, before it puts
// the terminal and the lines back. It must not wait.
void pc_set_end_hook(void (*hook)(int signal_number));
void pc_run_end_hook(int signal_number);
