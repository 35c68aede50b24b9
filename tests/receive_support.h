// What the reception tests share: a program as the station stores it, the
// name of one without an O number, long texts compared briefly, and a
// station of one receiving mill whose line the test attaches.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pc/serial_line.h"
#include "test_support.h"

// The same program as the station stores it: CR LF line ends, one after the
// closing line too.
inline std::string stored(const std::string& punched_text) {
    std::string out;
    for (char c : punched_text) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out + "\r\n";
}

// The name of a program without an O number: n and the first seven hex
// digits of its SHA-256.
inline std::string numberless_name(const std::string& stored_text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(stored_text.data(), stored_text.size(), md, &len, EVP_sha256(), nullptr);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
    return "n" + std::string(hex + 1) + ".nc";
}

// Long texts compared without printing them whole.
inline ::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << at << ": got \"" << got.substr(at, 40)
                                         << "\" want \"" << want.substr(at, 40) << "\"";
}

// The folder of write_receiving_mill_folder; the test attaches line_ to COM1
// and may leave descriptors in fds_, all put away after it.
class ReceivingMillTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        config_ = write_receiving_mill_folder();
    }
    void TearDown() override {
        if (line_) uart_attach_line(1, nullptr);
        if (line_) line_->ops->destroy(line_);
        line_ = nullptr;
        for (int fd : fds_) close(fd);
        fds_.clear();
        StationDirTest::TearDown();
    }
    int run_for(int64_t ms, const std::string& more_config = "") {
        return run_station_until_quit(config_ + more_config, ms);
    }
    std::string config_;
    SerialLine* line_ = nullptr;
    std::vector<int> fds_;
};
