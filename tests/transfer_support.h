// Helpers for the lookup and transfer tests: a station configured from a
// small veldar.ini, and the log read back without its time stamps.
#pragma once

#include <cstring>
#include <sstream>
#include <string>

#include "app/main_cycle.h"
#include "config/settings.h"
#include "pc/host/test_line.h"
#include "serial/uart_driver.h"
#include "station/station.h"
#include "transfer/transfer.h"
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


// The part BRACKET of NC1, its program bracket.nc, sent to an NC on COM1.
class BracketTransferTest : public TransferDirTest {
protected:
    void SetUp() override {
        TransferDirTest::SetUp();
        nc_ = test_nc_attach(1);
        selected_part = "1:BRACKET";
        std::strcpy(program_path, "bracket.nc");
    }
    void TearDown() override {
        serial_close();
        test_nc_detach_all();
        TransferDirTest::TearDown();
    }
    // Sends a program file of this content with these veldar.ini lines.
    void run(const std::string& file, const std::string& ini = "") {
        configure(ini);
        write_file("bracket.nc", file);
        EXPECT_EQ(transfer_program(), 0);
    }
    std::string sent() const { return test_nc_received_text(nc_); }

public:
    TestNc* nc_ = nullptr;
};
