// The test host's serial line: an in-process NC on the virtual clock that
// records what it receives (with the time each character ended) and answers
// with scripted bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pc/serial_line.h"

struct TestNc;

// Attaches an in-process NC to COMn (1 to 4), replacing its line.
TestNc* test_nc_attach(int com);
void test_nc_detach_all();

const std::vector<uint8_t>& test_nc_received(TestNc* nc);
std::string test_nc_received_text(TestNc* nc);
// Virtual microseconds (test_host_now_us) at which each received character ended.
const std::vector<int64_t>& test_nc_receive_times_us(TestNc* nc);
void test_nc_clear_received(TestNc* nc);

// Bytes that reach the station's UART at virtual time at_ms (-1: now),
// one character time apart.
void test_nc_send(TestNc* nc, const std::vector<uint8_t>& bytes, int64_t at_ms = -1);
// The NC punches a program: bytes go out back to back at the line rate, and
// stop within overshoot characters of an XOFF from the station until XON.
void test_nc_punch(TestNc* nc, const std::vector<uint8_t>& bytes, int overshoot = 0);
size_t test_nc_punch_left(TestNc* nc);
// Most characters that left the NC after an XOFF reached it, over all XOFFs.
int test_nc_punch_overshoot(TestNc* nc);
// Virtual microseconds at which the last byte sent reached the station.
int64_t test_nc_last_sent_us(TestNc* nc);
// Called for every byte the NC receives; index counts from 0.
void test_nc_on_receive(TestNc* nc, std::function<void(TestNc*, uint8_t byte, size_t index)> fn);
// The line is lost from now on (hang-up, unplugged adapter).
void test_nc_hang_up(TestNc* nc);
// The next open of the line fails with this reason.
void test_nc_fail_open(TestNc* nc, const char* reason);
// As the station last set it; bps 0 until then.
LineFraming test_nc_framing(TestNc* nc);
// As test_nc_send, each byte arriving with these errors (LINE_PARITY_ERROR,
// LINE_FRAMING_ERROR, LINE_BREAK): what a rate or framing mismatch gives.
void test_nc_send_garbled(TestNc* nc, const std::vector<uint8_t>& bytes, uint8_t errors, int64_t at_ms = -1);
// What the NC shows the station on CTS, DSR, DCD and RI (LINE_CTS ...), from
// virtual time at_ms (-1: now); a new NC shows CTS, DSR and DCD. Negative
// inputs: the line has no modem lines at all, as a pty.
void test_nc_set_modem(TestNc* nc, int inputs, int64_t at_ms = -1);
// The station's DTR and RTS as they reach the NC.
bool test_nc_dtr(TestNc* nc);
bool test_nc_rts(TestNc* nc);
bool test_nc_is_open(TestNc* nc);
