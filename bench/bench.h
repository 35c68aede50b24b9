// Entry points of the benchmark suites, one per suite; bench_main.cpp calls
// each in turn. Each prints its own figures.
#pragma once

void run_cost_bench();
void run_catalogue_bench();
void run_cues_bench();
void run_screens_bench();
void run_serial_bench();
void run_transfer_bench();
void run_receive_bench();
void run_idle_bench();
void run_mqtt_bench();
void run_lines_bench();
void run_background_bench();
void run_request_bench();
void run_shop_bench();
// veldar_bench shop-publish PORT STATIONS SECONDS: the stations of the shop bench.
int run_shop_publisher(int port, int stations, double seconds);
void run_vault_bench();
void run_vault_history_bench();

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The clocks of every suite. Elapsed time is read from the monotonic clock
// alone, so that a step of the calendar clock moves no figure.
int64_t monotonic_ns();
int64_t monotonic_us();
double wall_s();  // seconds elapsed, on the monotonic clock
// Processor time: of the calling thread, in microseconds; of this process,
// of its waited-for children, or as a wait4 gave it, in seconds.
double thread_cpu_us();
double self_cpu_s();
double children_cpu_s();
double rusage_cpu_s(const rusage& r);

// The KEY=value lines that ncsim's --report and the suites' own children
// write: as texts; one as a number, -1 when missing; all as numbers.
std::map<std::string, std::string> read_keys(const std::filesystem::path& file);
double key_number(const std::map<std::string, std::string>& keys, const char* key);
std::map<std::string, double> read_figures(const std::filesystem::path& file);
// The real station in a pty of its own (80 x 25, no sound), started in work
// once ncsim's links tty1 to tty4 there exist, its COM ports on them; the
// pty's master in *master.
pid_t bench_start_station(const std::filesystem::path& work, int* master);
// Processor seconds a process has used so far, all its threads; -1 when unknown.
double bench_process_cpu_s(pid_t pid);
// Reads and drops what fd gives for that long (a terminal's output); the bytes.
size_t bench_drain_for(int fd, double seconds);
// Quits the station with Ctrl+E F4 and gives it that long to end (its
// output read and dropped), then SIGTERM if it still runs; its pty closed.
// False when the keys could not be sent.
bool bench_quit_station(pid_t pid, int master, double seconds);
// Ends each ncsim (SIGTERM) and waits for it.
void bench_stop_ncs(const std::vector<pid_t>& ncs);

// NC programs of about size bytes: '%', an O line, numbered blocks of a
// milling cycle, M30 and '%'; with DOS line ends as stored, or with LF as
// the line carries them (no line end after the last '%').
std::string bench_program_dos(long size);
std::string bench_program_lf(size_t size);
// A parts.ini of count parts in 26 runs by first letter (narrowing has real
// work), part i's program progs\pi.nc, in the working folder.
void bench_write_catalogue(int count);

// Share of one core the real station takes idle at its NC menu for 20 s,
// four ncsim NCs on ptys, each NC with nc_key (RECEIVE, REQUEST) set to 1;
// null: none; more_config: further lines of veldar.ini. Its files go under
// dir.
double station_idle_share(const std::filesystem::path& dir, const char* nc_key, const char* more_config = "");
// The driver's way of sending (the XOFF check before each byte, the wait for
// XON) over a line made from spec (rfc2217:HOST:PORT), on the real clock,
// framed 7E1; false when the line would not open.
bool run_rfc2217_sender(const char* spec, long baud, const std::string& text);
// For the lines suite: the driver to ncsim over a pty at 38400 and 115200
// 8N1, idle and with flow control engaged: line use and XOFF overshoot.
void run_fast_pty_rows();
// For the lines suite: the real station at 115200 8N1 to ncsim over a pty,
// quiet and beside 8 busy loops: line use and XOFF overshoot.
void run_fast_line_rows();
