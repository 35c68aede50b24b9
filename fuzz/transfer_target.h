// The transfer engine sending a random program file while the NC answers
// with random bytes (XON, XOFF, junk, silence) on the virtual clock. What the
// NC receives is checked against a model of the byte stream: the file's
// bytes in order without '%' (and without the CR bytes text mode passes on
// their own), a CR after each LF with TERM, LF CR first with TERM, with
// TRANSFERMODE 1 a '%' at each further program start and LF (CR) after the
// operator's key, and a closing '%'; with FIRSTLAST the first program is
// sent last (sending starts behind the first M30 line and goes round to the
// start of the file). Only a flow-control time-out may cut the stream short
// of the model, and then only where the NC sent an XOFF.
#pragma once

#include "config/settings.h"
#include "harness.h"
#include "model.h"
#include "pc/host/test_line.h"
#include "pc/pic.h"
#include "serial/uart_driver.h"
#include "transfer/transfer.h"

namespace fuzz {

struct TransferSetup {
    bool term;
    int16_t mode;       // TRANSFERMODE 0 to 3
    int16_t data_bits;  // 7 or 8
    int16_t delay;      // ms after each byte
    int16_t interdelay;
    bool firstlast;
    std::string answers;  // the operator at each prompt: 0 no key, 27 Esc, else a key
};

struct TransferModel {
    std::string stream;
    bool cut = false;  // Esc or no key at a prompt
    bool no_program_start = false;  // FIRSTLAST found no 'O' at a line start to stop at
    int prompts = 0;
};

inline TransferModel transfer_model(const std::string& file, const TransferSetup& s) {
    TransferModel m;
    const uint8_t mask = s.data_bits == 8 ? 0xFF : 0x7F;
    const std::string text = model::text_mode(file);
    const std::vector<model::Piece> lines = model::reader_pieces(text, false);
    int count = 0;
    for (const auto& l : lines) count += l.text[0] == 'O';
    const bool wraps = count > 1 && s.firstlast;
    // With the first program sent last, sending starts behind the first
    // line that reads M30, or at the end when there is none.
    size_t pos = 0;
    if (wraps) {
        pos = text.size();
        for (const auto& l : lines)
            if (l.text == "M30") {
                pos = l.end;
                break;
            }
    }
    if (s.term) m.stream += "\n\r";
    bool line_start = true, first = false;
    int counter = 0, passes = 0;
    for (;;) {
        if (pos == text.size()) {
            if (!wraps || counter >= count) break;
            // No line-start 'O' in a whole pass, or a third pass: the
            // first program can never come last, so the transfer ends.
            if (passes >= 2 || (passes == 1 && !first)) {
                m.no_program_start = true;
                break;
            }
            pos = 0;
            ++passes;
            continue;
        }
        char ch = text[pos++];
        if (ch == 'O' && line_start) {
            if (first) {
                ++counter;
                if (wraps && counter >= count) break;  // the first program has gone out last
                if (s.mode == 1) {
                    m.stream += '%';
                    char a = m.prompts < int(s.answers.size()) ? s.answers[m.prompts] : 'k';
                    ++m.prompts;
                    if (a == 0 || a == 27) {
                        m.cut = true;
                        return m;
                    }
                    m.stream += s.term ? "\n\r" : "\n";
                }
                line_start = false;
            } else {
                first = true;
            }
        }
        if (ch == '\r') line_start = false;  // not sent, but it ends the line start
        if (ch == '%' || ch == '\r') continue;
        m.stream += char(uint8_t(ch) & mask);
        if (ch == '\n') {
            if (s.term) m.stream += '\r';
            line_start = true;
        } else {
            line_start = false;
        }
    }
    m.stream += '%';
    return m;
}

constexpr char TRANSFER_MARKER[] = "\n@@\n";

inline int transfer_one(const uint8_t* data, size_t size) {
    fresh_station();
    // Input: setup bytes, marker, the NC's answers, marker, the program file.
    std::vector<std::string> parts =
        split(std::string(reinterpret_cast<const char*>(data), size), TRANSFER_MARKER, 3);
    while (parts.size() < 3) parts.insert(parts.begin(), std::string());
    const std::string& setup = parts[0];
    const std::string& answers = parts[1];
    const std::string& file = parts[2];

    TransferSetup s{};
    uint8_t c0 = setup.empty() ? 0 : uint8_t(setup[0]);
    s.term = c0 & 1;
    s.mode = int16_t(c0 >> 1 & 3);
    s.data_bits = c0 & 8 ? 8 : 7;
    s.delay = c0 & 16 ? 1 : 0;
    s.interdelay = c0 & 32 ? 50 : 0;
    s.firstlast = c0 & 64;
    s.answers = setup.size() > 1 ? setup.substr(1) : std::string();

    write("veldar.ini", "SOUND=0\r\n");
    load_settings();
    settings.term = s.term;
    // Short waits: a time-out costs fewer idle polls and tests the same.
    settings.keytimeout = 1;
    settings.transfertimeout = 1;
    nc_table[0].comm = 2;
    nc_table[0].transfermode = s.mode;
    nc_table[0].data = s.data_bits;
    nc_table[0].parity = s.data_bits == 8 ? 0 : 2;
    nc_table[0].delay = s.delay;
    settings.interdelay = s.interdelay;
    settings.firstlast = s.firstlast;
    current_nc = 0;
    static char entry[] = "1:FUZZ";
    selected_part = entry;
    std::snprintf(program_path, sizeof program_path, "%s", "prog.nc");
    write("prog.nc", file);

    TestNc* nc = test_nc_attach(2);
    bool xoff_sent = false;
    int64_t at = test_host_now_ms();
    const uint8_t mask = s.data_bits == 8 ? 0xFF : 0x7F;
    for (size_t i = 0; i + 1 < answers.size(); i += 2) {
        at += uint8_t(answers[i]) * 4;  // silence of up to a second
        uint8_t b = uint8_t(answers[i + 1]);
        xoff_sent |= (b & mask) == 19;
        test_nc_send(nc, {b}, at);
    }
    TransferModel m = transfer_model(file, s);
    for (int i = 0; i < m.prompts; ++i) {
        char a = i < int(s.answers.size()) ? s.answers[i] : 'k';
        if (a == 0) break;  // the operator walks away
        test_host_type_key(uint8_t(a));
    }
    PcHandler vector_before = pc_get_vector(0x0B);
    uint8_t pic_before = pc_inb(PIC_IMR);

    FUZZ_CHECK(transfer_program() == 0);
    // The last characters leave the UART and reach the NC.
    for (int i = 0; i < 20; ++i) {
        test_host_advance_ms(1);
        pc_service();
    }

    std::string got = test_nc_received_text(nc);
    std::string log = read("log.txt");
    bool flow_timeout = count_log(log, "WARNING", "Transfer timed out.") == 1;
    FUZZ_CHECK(!flow_timeout || xoff_sent);
    if (flow_timeout) FUZZ_CHECK(m.stream.compare(0, got.size(), got) == 0 && got.size() < m.stream.size());
    else {
        if (got != m.stream && std::getenv("VELDAR_FUZZ_SHOW")) {
            auto show = [](const char* what, const std::string& b) {
                std::fprintf(stderr, "%s (%zu):", what, b.size());
                for (unsigned char c : b) std::fprintf(stderr, " %02x", c);
                std::fprintf(stderr, "\n");
            };
            show("received", got);
            show("expected", m.stream);
            std::fprintf(stderr, "%s\n", log.c_str());
        }
        FUZZ_CHECK(got == m.stream);
    }
    FUZZ_CHECK(count_log(log, "WARNING", "Line lost") == 0);
    if (!flow_timeout)
        FUZZ_CHECK((count_log(log, "WARNING", "No program start found in program file: ") == 1) == m.no_program_start);
    // The port is closed and nothing stays hooked.
    FUZZ_CHECK(serial_close() == 0);
    FUZZ_CHECK(pc_get_vector(0x0B) == vector_before);
    FUZZ_CHECK(pc_inb(PIC_IMR) == pic_before);
    test_nc_detach_all();
    return 0;
}

}  // namespace fuzz
