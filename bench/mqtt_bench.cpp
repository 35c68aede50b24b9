// What publishing status to MQTT costs, measured against a local mosquitto:
// the idle station's processor time with and without it; a transfer's line
// use and XOFF overshoot without MQTT, with it, and with a broker that stalls
// for 30 s in the middle of the transfer, all run at the same time so the
// machine's load weighs on each alike; and 100 simulated stations publishing
// to one broker, with how current a dashboard's topics stay. The real
// program runs in a pty, ncsim plays the NC.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "port_support.h"

namespace fs = std::filesystem;

namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A pid of -1 means no broker is running; the port counts only while the pid is set.
struct Broker {
    pid_t pid = -1;
    int port = 0;
};

// Tries up to five times, with a new port and a rewritten configuration each time, and hands back
// a pid of -1 if none came up.
Broker start_broker(const fs::path& dir, const char* name) {
    Broker b;
    for (int attempt = 0; attempt < 5 && b.pid < 0; ++attempt) {
        b.port = free_loopback_port();
        fs::path conf = dir / (std::string(name) + ".conf");
        std::ofstream(conf) << "listener " << b.port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                            << "max_queued_messages 100000\n";
        pid_t pid = fork();
        if (pid == 0) {
            // The signal setting outlives the exec, and SIGKILL also ends a stopped process, so a
            // broker does not stay behind if the bench dies during the stall.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open((dir / (std::string(name) + ".log")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        double end = wall_s() + 10;
        // Another server may have taken the port before this one bound it.
        while (wall_s() < end && !listens_on(pid, b.port) && waitpid(pid, nullptr, WNOHANG) == 0) sleep_s(0.02);
        // Asked once more because the loop also ends after ten seconds or when mosquitto has
        // exited, and neither of those is a start.
        if (listens_on(pid, b.port)) b.pid = pid;
        else {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    return b;
}

void stop_broker(Broker& b) {
    if (b.pid <= 0) return;
    // A stopped process does not act on SIGTERM until it is continued, so without this the wait
    // below could hang. A second call for the same broker returns at the top, as the pid is then
    // -1.
    kill(b.pid, SIGCONT);
    kill(b.pid, SIGTERM);
    waitpid(b.pid, nullptr, 0);
    b.pid = -1;
}

// A station's folder: one enabled NC at 19200 7E1 on COM1, the bench program.
void make_station(const fs::path& dir, const std::string& more, long size) {
    fs::create_directories(dir / "progs");
    std::ofstream(dir / "progs/bench.nc", std::ios::binary) << bench_program_dos(size);
    std::ofstream(dir / "paths.ini") << ":1:progs\\*.nc\r\n";
    // 7E1 is also ten bits a character: a start bit, seven data bits, even parity and a stop bit.
    // The line therefore carries 1920 characters a second, the base for the 0.8 rate and the
    // deadline. The caller's lines in more go at the end, which is how a station gets its MQTT
    // settings.
    std::ofstream(dir / "veldar.ini") << "NC1NAME=MILL\nNC1COMM=1\nNC1BAUD=19200\nNC1DATA=7\nNC1PARITY=2\nNC1STOP=1\n"
                                         "NC2ENABLE=0\nNC3ENABLE=0\nNC4ENABLE=0\nSOUND=0\nERRLEVEL=1\n"
                                         "TRANSFERTIMEOUT=60\nKEYTIMEOUT=1\nSELECTTIMEOUT=30000\n"
                                      << more;
}

// The real program in a pty of its own; its screen goes to *screen.
pid_t start_station(const fs::path& dir, const std::string& com1, int* master) {
    winsize ws{25, 80, 0, 0};
    pid_t pid = forkpty(master, nullptr, nullptr, &ws);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("TERM", "xterm-256color", 1);
        setenv("LANG", "C.UTF-8", 1);
        setenv("VELDAR_SOUND", "none", 1);
        setenv("VELDAR_COM1", com1.c_str(), 1);
        for (const char* v : {"VELDAR_COM2", "VELDAR_COM3", "VELDAR_COM4"}) setenv(v, "none", 1);
        execl(VELDAR_BINARY, "veldar", static_cast<char*>(nullptr));
        _exit(127);
    }
    // drain reads until nothing is left; on a blocking descriptor its last read would wait for the
    // station's next output and hold up the other stations.
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    return pid;
}

// Empties the terminal without waiting. Reading goes on even when seen is null or has reached its
// limit, because a full pty would block the station in its own screen output. The limit is tested
// before a whole buffer is added, so the text can pass a million bytes by up to one buffer.
void drain(int master, std::string* seen) {
    char buf[65536];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        if (seen && seen->size() < 1000000) seen->append(buf, size_t(n));
}

// Asks the station to end and keeps reading its screen meanwhile, since it could otherwise block
// while writing and never get to its exit. After 5 s it is killed. The pid is reaped on both ways
// out, before the master is closed.
void end_station(pid_t pid, int master) {
    kill(pid, SIGTERM);
    double end = wall_s() + 5;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        drain(master, nullptr);
        if (wall_s() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        sleep_s(0.02);
    }
    close(master);
}

// ---------------------------------------------------------------- idle

void idle_bench(const fs::path& dir, const Broker& broker, double seconds) {
    std::printf("\nmqtt: the idle station's processor time over %.0f s, without and with MQTT, side by side\n",
                seconds);
    std::fflush(stdout);
    struct Run {
        const char* name;
        std::string more;
        pid_t pid = -1;
        int master = -1;
        double cpu0 = 0, cpu1 = 0;
    } runs[] = {{"without MQTT", ""},
                {"with MQTT", "MQTT=127.0.0.1:" + std::to_string(broker.port) + "\nSTATION=idle\n"}};
    // Both stations are up before either is measured and both are then sampled over the same span,
    // so other work on the machine falls on the two alike. They differ only in the added settings;
    // COM1 is none for both.
    for (Run& r : runs) {
        fs::path d = dir / (std::string("idle-") + (r.more.empty() ? "plain" : "mqtt"));
        make_station(d, r.more, 4096);
        r.pid = start_station(d, "none", &r.master);
    }
    // Start-up (the catalogue, the connection) is not idle time.
    for (double end = wall_s() + 3; wall_s() < end; sleep_s(0.05))
        for (Run& r : runs) drain(r.master, nullptr);
    for (Run& r : runs) r.cpu0 = bench_process_cpu_s(r.pid);
    for (double end = wall_s() + seconds; wall_s() < end; sleep_s(0.05))
        for (Run& r : runs) drain(r.master, nullptr);
    for (Run& r : runs) r.cpu1 = bench_process_cpu_s(r.pid);
    for (Run& r : runs) end_station(r.pid, r.master);
    // Processor seconds over elapsed seconds: 0.06 s used in 30 s is 0.2 %, the whole limit. At
    // 100 clock ticks a second, one tick in 30 s already makes 0.033 %, so differences of that
    // size say little.
    double plain = (runs[0].cpu1 - runs[0].cpu0) / seconds * 100;
    double mqtt = (runs[1].cpu1 - runs[1].cpu0) / seconds * 100;
    std::printf("  without MQTT %.3f %% of a core, with MQTT %.3f %%: publishing adds %.3f %% of a core (limit 0.2 %%)\n",
                plain, mqtt, mqtt - plain);
    std::printf("  (processor time from /proc at 1/%ld s; the two run at once)\n", sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------- transfers

pid_t start_ncsim(const fs::path& dir, bool slow, std::string* slave) {
    int out[2];
    if (pipe(out) != 0) return -1;
    std::string report = (dir / "ncsim.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int err = open((dir / "ncsim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        std::vector<const char*> argv = {"ncsim", "--pty", "--baud", "19200", "--framing", "7E1", "--programs", "1",
                                         "--idle-timeout", "120", "--parent-death", "--report", report.c_str()};
        if (slow) {
            argv.push_back("--rate");
            argv.push_back("1536");  // 0.8 of 1920 characters a second
        }
        argv.push_back(nullptr);
        execv(NCSIM_BINARY, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    // The parent must give up its write end, or the read below would not see end of file when
    // ncsim dies before printing its line.
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    // Reads single characters up to the newline, waiting at most 5 s for each.
    while (poll(&p, 1, 5000) > 0) {
        char c;
        if (read(out[0], &c, 1) != 1 || c == '\n') break;
        *slave += c;
    }
    close(out[0]);
    return pid;
}

// One station with its own NC. keys_sent steps from 0 to 2 as the two Enters go out; started is
// taken at the second one, and ended when ncsim exits or the deadline passes.
struct Job {
    std::string name;
    bool slow = false;
    std::string more;  // MQTT lines
    fs::path dir;
    pid_t ncsim = -1, station = -1;
    int master = -1;
    std::string screen;
    int keys_sent = 0;
    double started = 0, ended = 0;
    bool done = false;
};

// Builds six jobs, two NC speeds by three broker cases, starts them all and serves them from one
// loop that drains screens, sends keys, notices finished transfers and stops and continues the
// broker. Results are printed only after the loop, when no transfer is left to disturb.
void transfer_bench(const fs::path& dir, const Broker& healthy, Broker& stalled, long size) {
    std::vector<Job> jobs;
    for (bool slow : {false, true}) {
        const char* nc = slow ? "NC at 0.8" : "NC at once";
        std::string s = slow ? "slow" : "fast";
        auto add = [&](const char* name, const std::string& more) {
            Job j;
            j.name = std::string(name) + nc;
            j.slow = slow;
            j.more = more;
            jobs.push_back(j);
        };
        add("without MQTT     ", "");
        add("MQTT             ", "MQTT=127.0.0.1:" + std::to_string(healthy.port) + "\nSTATION=" + s + "\n");
        // The word stall in the station name is also what the result line looks for when it
        // decides whether to add its remark on the stall.
        add("MQTT, 30 s stall ", "MQTT=127.0.0.1:" + std::to_string(stalled.port) + "\nSTATION=stall-" + s + "\n");
    }
    std::printf("\nmqtt: a %ld KB transfer at 19200 7E1 to ncsim, without MQTT, with MQTT, and with a broker\n"
                "  stopped (SIGSTOP) for 30 s from 5 s into the transfer; all six at once\n",
                size / 1024);
    std::fflush(stdout);
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& j = jobs[i];
        j.dir = dir / ("transfer-" + std::to_string(i));
        make_station(j.dir, j.more, size);
        std::string slave;
        // ncsim goes first because the station needs the path of its pty as COM1.
        j.ncsim = start_ncsim(j.dir, j.slow, &slave);
        j.station = start_station(j.dir, slave, &j.master);
    }
    // Both times stay negative until they are known. stall_until is set when the broker is stopped
    // and never cleared, so it also keeps the stall from happening twice.
    double stall_from = -1, stall_until = -1;
    bool stall_on = false;
    // Sized for the slow NC: 96 KB is 98304 characters, 64 s at 1536 a second; half as much again
    // and two minutes on top make 216 s.
    double deadline = wall_s() + double(size) / 1536.0 * 1.5 + 120;
    for (;;) {
        bool all_done = true;
        for (Job& j : jobs) {
            if (j.done) continue;
            all_done = false;
            drain(j.master, &j.screen);
            // The part screen opens at once: Enter highlights the part, Enter sends it.
            if (j.keys_sent == 0 && j.screen.find("Part Number") != std::string::npos) {
                // Lets the screen settle before the key. The pause holds the whole loop, so the
                // other jobs are not drained during it. The second Enter goes out on a later pass,
                // after another drain.
                sleep_s(0.3);
                ssize_t w = write(j.master, "\r", 1);
                (void)w;
                j.keys_sent = 1;
            } else if (j.keys_sent == 1) {
                sleep_s(0.3);
                ssize_t w = write(j.master, "\r", 1);
                (void)w;
                j.keys_sent = 2;
                j.started = wall_s();
            }
            // ncsim was told to take one program, so its exit marks the end of the transfer. At
            // the deadline a job counts as done with its ncsim perhaps still running, which the
            // cleanup below deals with.
            if (waitpid(j.ncsim, nullptr, WNOHANG) == j.ncsim || wall_s() > deadline) {
                j.ended = wall_s();
                j.done = true;
            }
        }
        // The 5 s count from the moment the last of the six has had its second Enter. If one never
        // gets that far, no stall takes place.
        if (stall_from < 0 && std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.keys_sent == 2; }))
            stall_from = wall_s() + 5;
        if (!stall_on && stall_from > 0 && wall_s() >= stall_from && stall_until < 0) {
            kill(stalled.pid, SIGSTOP);
            stall_on = true;
            stall_until = wall_s() + 30;
        }
        if (stall_on && wall_s() >= stall_until) {
            kill(stalled.pid, SIGCONT);
            stall_on = false;
        }
        // Does not leave while the broker is stopped, even with all transfers finished, so the
        // SIGCONT above is sure to be sent.
        if (all_done && !stall_on) break;
        sleep_s(0.02);
    }
    // Without a stall this is -1 - 30 = -31, no start time lies before it, and the result line
    // says that the stall did not span the transfer.
    double stall_start = stall_until - 30;
    for (Job& j : jobs) {
        // A little time for the last state to reach the broker.
        sleep_s(0.1);
        end_station(j.station, j.master);
        // Zero means still running, the case after the deadline. For an ncsim already reaped in
        // the loop, waitpid gives -1 and nothing is signalled.
        if (j.ncsim > 0 && waitpid(j.ncsim, nullptr, WNOHANG) == 0) {
            kill(j.ncsim, SIGTERM);
            waitpid(j.ncsim, nullptr, 0);
        }
        // Read after ncsim has ended. A figure missing from the report prints as an empty field.
        auto n = read_keys(j.dir / "ncsim.txt");
        bool whole = j.started > 0 && j.started < stall_start && j.ended > stall_until;
        std::printf("  %s  %s bytes  throughput %s  XOFF %4s  overshoot max %3s mean %5s  overruns %s  %5.1f s%s\n",
                    j.name.c_str(), n["bytes"].c_str(), n["throughput"].c_str(), n["xoffs"].c_str(),
                    n["overshoot_max"].c_str(), n["overshoot_mean"].c_str(), n["overruns"].c_str(),
                    j.ended - j.started,
                    j.more.find("stall") == std::string::npos ? "" : whole ? "  (the stall fell inside it)" : "  (the stall did NOT span it)");
    }
    std::printf("  (throughput: characters per character time, at most 0.8 where the NC works at 0.8;\n"
                "   overshoot: characters ncsim took after its XOFF; VELDAR_BENCH_MQTT_KB sets the size)\n");
}

// ---------------------------------------------------------------- many stations

struct Watcher {
    // Guards the map and the vector, which the dashboard's network thread fills while load_bench
    // reads them. The counter is atomic and needs no lock.
    std::mutex lock;
    std::map<std::string, int64_t> sent_at;  // topic: when its latest payload was published
    std::vector<int64_t> latencies;
    std::atomic<long> received{0};
};

void load_bench(const Broker& broker, int stations, double seconds) {
    std::printf("\nmqtt: %d simulated stations of 4 NCs on one broker, each state sent twice a second\n"
                "  (as a station in mid-transfer sends it), a dashboard subscribed to veldar/#, %.0f s\n",
                stations, seconds);
    std::fflush(stdout);
    mosquitto_lib_init();
    Watcher w;
    mosquitto* dash = mosquitto_new("dashboard", true, &w);
    // Runs on the thread that mosquitto_loop_start creates, with the Watcher passed back as self.
    // Payloads without a sending time are left out of all figures.
    mosquitto_message_callback_set(dash, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* w = static_cast<Watcher*>(self);
        int64_t now = monotonic_us();
        std::string p(static_cast<const char*>(m->payload), size_t(m->payloadlen));
        size_t at = p.find("\"sent_us\":");
        if (at == std::string::npos) return;
        // The searched text is 10 characters long, so the number starts right after it, and atoll
        // stops at the closing brace. Publisher and dashboard are in one process and read the same
        // clock, which makes the difference a true latency.
        int64_t sent = std::atoll(p.c_str() + at + 10);
        std::lock_guard<std::mutex> g(w->lock);
        w->sent_at[m->topic] = sent;
        w->latencies.push_back(now - sent);
        ++w->received;
    });
    mosquitto_connect(dash, "127.0.0.1", broker.port, 30);
    mosquitto_subscribe(dash, nullptr, "veldar/#", 0);
    mosquitto_loop_start(dash);

    std::vector<mosquitto*> pubs;
    for (int i = 0; i < stations; ++i) {
        // Each client needs an id of its own, because a broker drops the older connection when a
        // second one comes with the same id.
        std::string id = "sim-" + std::to_string(i);
        mosquitto* m = mosquitto_new(id.c_str(), true, nullptr);
        mosquitto_connect(m, "127.0.0.1", broker.port, 30);
        mosquitto_loop_start(m);
        pubs.push_back(m);
    }
    sleep_s(1);
    std::atomic<bool> running{true};
    std::atomic<long> published{0};
    std::thread publisher([&] {
        const double period = 0.5;
        // next moves on by a fixed half second whatever a round took, so delays do not add up; a
        // late round is followed at once by the next. With 100 stations a round is 400 messages,
        // 800 a second.
        for (double next = wall_s(); running; next += period) {
            for (int i = 0; i < stations; ++i)
                for (int nc = 1; nc <= 4; ++nc) {
                    std::string topic = "veldar/sim-" + std::to_string(i) + "/nc" + std::to_string(nc) + "/state";
                    std::string payload = "{\"name\":\"NC" + std::to_string(nc) +
                                          "\",\"com\":1,\"line\":\"/dev/ttyUSB0\",\"state\":\"sending\",\"part\":\"BRACKET\","
                                          "\"bytes\":1000,\"total\":5000,\"rate\":960,\"eta\":4,\"hold\":0,\"outcome\":\"\","
                                          "\"sent_us\":" + std::to_string(monotonic_us()) + "}";
                    // Sent with QoS 1 and retained. The dashboard subscribed with QoS 0, so the
                    // broker passes the messages on to it at that lower level.
                    mosquitto_publish(pubs[size_t(i)], nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, true);
                    ++published;
                }
            double wait = next + period - wall_s();
            if (wait > 0) sleep_s(wait);
        }
    });
    // How old each topic's latest picture is, looked at ten times a second.
    int64_t worst_age = 0;
    long samples = 0, stale = 0;
    // A head start, so that the topics have had their first messages before ages are taken.
    sleep_s(1);
    for (double end = wall_s() + seconds; wall_s() < end; sleep_s(0.1)) {
        int64_t now = monotonic_us();
        // Keeps the map still during one look, and holds the callback back for as long. A message
        // that gets in between reading the clock and taking the lock can give a slightly negative
        // age, which does not change the worst.
        std::lock_guard<std::mutex> g(w.lock);
        for (const auto& [topic, sent] : w.sent_at) {
            int64_t age = now - sent;
            worst_age = std::max(worst_age, age);
            ++samples;
            // Adds one for each topic whose latest payload is more than a second old, which is two
            // missed rounds.
            stale += age > 1000000;
        }
    }
    running = false;
    // The publisher uses the clients in pubs, so it must have ended before they are destroyed
    // below.
    publisher.join();
    size_t topics;
    std::vector<int64_t> lat;
    {
        // Still needed, as the dashboard's thread goes on receiving until it is stopped at the
        // end.
        std::lock_guard<std::mutex> g(w.lock);
        topics = w.sent_at.size();
        lat = w.latencies;
    }
    std::sort(lat.begin(), lat.end());
    // Takes the value at the rounded-down rank: of 16000 latencies, 0.99 picks index 15839 and 1.0
    // the last, which is the largest. Microseconds become milliseconds.
    auto pct = [&](double q) { return lat.empty() ? 0.0 : double(lat[size_t(double(lat.size() - 1) * q)]) / 1000.0; };
    std::printf("  %ld published, %ld received, %zu topics; latency ms p50 %.1f p99 %.1f max %.1f\n", long(published),
                long(w.received), topics, pct(0.5), pct(0.99), pct(1.0));
    std::printf("  topic age (now minus when its latest picture was sent): worst %.3f s, %.4f of %ld looks over 1 s\n",
                double(worst_age) / 1e6, samples ? double(stale) / double(samples) : 0.0, samples);
    for (mosquitto* m : pubs) {
        mosquitto_disconnect(m);
        // The network thread works on the client, so it is stopped before the client is destroyed.
        // The same goes for the dashboard, whose callback also writes to the local w.
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
    mosquitto_disconnect(dash);
    mosquitto_loop_stop(dash, true);
    mosquitto_destroy(dash);
}

}  // namespace

void run_mqtt_bench() {
    if (access("/usr/sbin/mosquitto", X_OK) != 0) {
        std::printf("\nmqtt: mosquitto is not installed (Debian package mosquitto); skipped\n");
        return;
    }
    char tmpl[] = "/tmp/veldar-mqtt-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    const fs::path dir = tmpl;
    const char* kb = std::getenv("VELDAR_BENCH_MQTT_KB");
    // An unset, zero, negative or unreadable value falls back to 96 KB.
    long size = (kb && std::atol(kb) > 0 ? std::atol(kb) : 96) * 1024;
    Broker healthy = start_broker(dir, "healthy");
    Broker stalled = start_broker(dir, "stalled");
    if (healthy.pid < 0 || stalled.pid < 0) {
        // Returns without removing the folder, so that the brokers' logs can still be read.
        std::printf("\nmqtt: mosquitto would not start; see %s\n", dir.c_str());
        return;
    }
    idle_bench(dir, healthy, 30);
    transfer_bench(dir, healthy, stalled, size);
    stop_broker(stalled);
    // A new broker with persistence off starts empty, so no retained messages from the earlier
    // stations reach the dashboard or count as topics.
    Broker load = start_broker(dir, "load");
    load_bench(load, 100, 20);
    stop_broker(load);
    stop_broker(healthy);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
