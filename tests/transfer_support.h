// Helpers for the lookup and transfer tests: a station configured from a
// small veldar.ini, and the log read back without its time stamps.
#pragma once

#include <sstream>
#include <string>

#include "app/station.h"
#include "config/settings.h"
#include "test_support.h"

// A fresh station whose settings come from these veldar.ini lines (on top of
// the defaults), NC1 named Lathe on COM1, and the log written at every level.
class TransferDirTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        reset_station_state();
    }
    void configure(const std::string& lines = "") {
        write_file("veldar.ini", "ERRLEVEL=0\nNC1COMM=1\nNC1NAME=Lathe\n" + lines);
        load_settings();
        std::filesystem::remove("log.txt");  // the configuration echo is not under test
        test_host_clear_tones();
    }
};

