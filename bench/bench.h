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
void run_mqtt_bench();
