// Replays every kept fuzz input (fuzz/corpus/<target>/: the seeds and each
// input that once found a fault) through the same target bodies and checks
// the fuzzers run, so a fault found once stays mended.
#include <stdexcept>
#include <string>

// Defined ahead of the target headers, so that a failed check in them throws and the test below
// can report it against the input's file name.
#define FUZZ_FAIL(what) \
    throw std::runtime_error(std::string(what) + " (" __FILE__ ":" + std::to_string(__LINE__) + ")")

#include "../fuzz/catalogue_target.h"
#include "../fuzz/line_readers_target.h"
#include "../fuzz/path_scan_target.h"
#include "../fuzz/program_check_target.h"
#include "../fuzz/program_lookup_target.h"
#include "../fuzz/receive_target.h"
#include "../fuzz/settings_target.h"
#include "../fuzz/transfer_target.h"
#include "test_support.h"

namespace {

struct Target {
    const char* name;
    int (*one)(const uint8_t*, size_t);
};

// Each name is both the directory under fuzz/corpus and the end of the test's name, so it must be
// unique and hold only letters, digits and underscores.
const Target targets[] = {
    {"line_readers", fuzz::line_readers_one},
    {"settings", fuzz::settings_one},
    {"catalogue", fuzz::catalogue_one},
    {"path_scan", fuzz::path_scan_one},
    {"program_lookup", fuzz::program_lookup_one},
    {"transfer", fuzz::transfer_one},
    {"receive", fuzz::receive_one},
    {"program_check", fuzz::program_check_one},
};

// GoogleTest finds this through Target's namespace; without it a failure would print the struct's
// raw bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class FuzzRegression : public StationDirTest, public ::testing::WithParamInterface<Target> {};

TEST_P(FuzzRegression, every_kept_input_passes_its_checks) {
    std::filesystem::path corpus = std::filesystem::path(VELDAR_SOURCE_DIR) / "fuzz/corpus" / GetParam().name;
    // Fatal, because directory_iterator would throw on a missing directory.
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int replayed = 0;
    for (auto& e : std::filesystem::directory_iterator(corpus)) {
        std::string bytes = read_file(e.path().string());
        try {
            GetParam().one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        } catch (const std::exception& x) {
            // Not fatal, so the remaining inputs are still replayed. They share one fixture, with
            // no SetUp between them.
            ADD_FAILURE() << e.path().filename() << ": " << x.what();
        }
        ++replayed;
    }
    // An empty corpus fails rather than passing with nothing checked.
    EXPECT_GT(replayed, 0);
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzRegression, ::testing::ValuesIn(targets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
