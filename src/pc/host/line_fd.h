// The byte traffic of a host line over one non-blocking descriptor, shared by
// the tty and the TCP line: a short queue for what the kernel would not take
// yet, input one byte at a time, and the record of why a line was lost.
#pragma once

#include <cstdint>

#include "pc/serial_line.h"

struct FdLine {
    SerialLine* line;     // whose state and reason this traffic sets
    bool socket;          // send and recv (no SIGPIPE on a closed peer) instead of write and read
    const char* refused;  // reason when the kernel takes nothing and says no error
    const char* closed;   // reason when the far end ends the stream
    int fd;
    uint8_t in[256];
    int in_head, in_len;
    // What the kernel would not take yet: a data byte, or the commands a
    // line queued (telnet), which go out ahead of the data after them.
    uint8_t out[512];
    int out_len;
    // What the host's last wait saw of the descriptor: input waiting, or
    // none. Right after a look that found none, the next reads would only
    // hear EAGAIN (the UART polls every line several times per step of a
    // program, each read of a pty costing a flush of its buffer work), so
    // they are not made; input that comes meanwhile ends the next wait at
    // once. A program that polls on without waiting reads again after
    // FD_LINE_QUIET_READS of them.
    bool input_seen;
    int quiet_reads_left;
    FdLine* next_open;
};

constexpr int FD_LINE_QUIET_READS = 256;

// Not opened, no descriptor.
void fd_line_init(FdLine* l, SerialLine* line, bool socket, const char* refused, const char* closed);
void fd_line_clear_queues(FdLine* l);
// The descriptor is open and the line works.
void fd_line_opened(FdLine* l, int fd);
// Closes the descriptor, if open.
void fd_line_close(FdLine* l);
// Marks the line lost, once; err 0 gives the words of what.
void fd_line_set_lost(FdLine* l, int err, const char* what);
// Hand the kernel what it refused before. False when the line is gone.
bool fd_line_flush_out(FdLine* l);
int fd_line_write(FdLine* l, uint8_t byte);
// Bytes of the line's own (commands) after whatever waits: sent as far as
// the kernel takes them now, the rest kept. False when the line is gone or
// the far end has let so much pile up that there is no room (the line then
// counts as lost).
bool fd_line_queue(FdLine* l, const uint8_t* data, int size);
int fd_line_read(FdLine* l, uint8_t* out);
bool fd_line_up(const FdLine* l);
// The descriptor to wait on, or -1 while the line is not up.
int fd_line_wait_fd(const FdLine* l);
// Counts the opening and closing of line descriptors: a host that keeps
// descriptors from one wait to the next knows by it when a number it holds
// may have come to name another file.
uint32_t fd_lines_generation();
// The host waited on these descriptors and the kernel said which are readable
// (revents); the open lines among them remember it.
struct pollfd;
void fd_lines_polled(const struct pollfd* fds, int count);
// "DEVICE: system reason" as the line's reason for not opening, with a hint
// for a permission refusal.
void host_line_error(SerialLine* line, int err);
