// The shop page's figures: bench/shop_bench.py runs the built veldar-shop
// against a real mosquitto, a vault behind git daemon and chromium
// headless; this file starts it and plays the 100 stations that publish
// (veldar_bench shop-publish PORT STATIONS SECONDS), as in the MQTT bench.
#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"

namespace {

// The calendar clock, not the monotonic one: the page measures the stamp
// against the browser's Date.now().
int64_t real_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int run_shop_publisher(int port, int stations, double seconds) {
    mosquitto_lib_init();
    std::vector<mosquitto*> pubs;
    for (int i = 0; i < stations; ++i) {
        std::string id = "shop-sim-" + std::to_string(i);
        mosquitto* m = mosquitto_new(id.c_str(), true, nullptr);
        if (!m || mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return 1;
        mosquitto_loop_start(m);
        pubs.push_back(m);
    }
    long published = 0;
    const double period = 0.5;  // a station in mid-transfer sends its state twice a second
    double end = wall_s() + seconds;
    for (double next = wall_s(); wall_s() < end; next += period) {
        for (int i = 0; i < stations; ++i)
            for (int nc = 1; nc <= 4; ++nc) {
                std::string topic = "veldar/sim-" + std::to_string(i) + "/nc" + std::to_string(nc) + "/state";
                // The part carries the time of the publish, for the page to measure against.
                std::string payload = "{\"name\":\"NC" + std::to_string(nc) +
                                      "\",\"com\":1,\"line\":\"/dev/ttyUSB0\",\"state\":\"sending\",\"part\":\"P" +
                                      std::to_string(real_us()) +
                                      "\",\"bytes\":1000,\"total\":5000,\"rate\":960,\"eta\":4,\"hold\":0,\"outcome\":\"\"}";
                mosquitto_publish(pubs[size_t(i)], nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, true);
                ++published;
            }
        double wait = next + period - wall_s();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    std::printf("%ld\n", published);
    for (mosquitto* m : pubs) {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
    return 0;
}

void run_shop_bench() {
    std::string command = std::string("VELDAR_SHOP_BINARY=") + VELDAR_SHOP_BINARY + " VELDAR_BENCH_BINARY=/proc/" +
                          std::to_string(getpid()) + "/exe /usr/bin/python3 " + VELDAR_SOURCE_DIR +
                          "/bench/shop_bench.py";
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) std::printf("\nshop: the bench did not finish; see above\n");
}
