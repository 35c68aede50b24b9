// The include graph against the layer order of docs/architecture.md: the
// project's own tree, and small trees that each hold one fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "house_plan.h"

namespace fs = std::filesystem;

namespace {

// One finding to a line, indented for the failure message; the cases also search this joined text
// for the finding they expect.
std::string listed(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

// Runs the checker on the real source tree, so a new include can fail this test without any change
// to the test itself. A page that cannot be read properly ends it early, because findings against
// a broken plan would mean nothing.
TEST(HousePlan, the_include_graph_keeps_the_layer_order_of_docs_architecture_md) {
    const fs::path root = VELDAR_SOURCE_DIR;
    HousePlan plan = read_house_plan(root / "docs/architecture.md");
    ASSERT_TRUE(plan.problems.empty()) << listed(plan.problems);
    HouseCheck check = check_house(root, plan);
    EXPECT_TRUE(check.findings.empty()) << "the house is not as docs/architecture.md draws it:\n"
                                        << listed(check.findings);
    // The figures of the page's goal: no circle between rooms, at most 6 upward.
    std::printf("house: %d includes in src/, %zu of them upward between %zu pairs of rooms (goal: at most 6); "
                "circles of files: %zu between rooms (goal: none), %zu inside one room; "
                "%d calls of the host's file system outside the PC\n",
                check.includes, check.upward.size(), check.upward_rooms.size(), check.circles.size(),
                check.room_circles.size(), check.file_calls);
    // A scan that found no files would have no findings either and would pass everything above.
    EXPECT_GT(check.includes, 0);
    // The rule the page states: listed or not, no more than this.
    EXPECT_LE(check.upward.size(), 6u);
    // Stricter than the findings: a circle listed on the page yields no finding, but it still
    // fails here.
    EXPECT_TRUE(check.circles.empty());
}

// Two rooms, src/low/ below src/high/; a.h, a.cpp in low, b.h, b.cpp in high
// including low. Each case adds files and rows of the page.
struct Case {
    // Also becomes the test's name, so two cases must still differ once blanks and punctuation
    // have turned into underscores.
    const char* name;
    // Path below the temporary root, and content. The text for src/low/a.cpp is added to the
    // file's usual include; for other paths it is the whole file.
    std::map<std::string, std::string> files;
    // Whole table rows, each with its own line end, since they are pasted into the page as they
    // stand.
    const char* upward_rows;
    const char* circle_rows;
    const char* finding;  // a finding holds this; "" for none at all
    // Last and with a default, so that only the cases about listed file calls need to give it.
    const char* file_call_rows = "";
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Most faults come in pairs: unlisted it is a finding, listed it is accepted, and a listed entry
// that no longer holds is a finding again. In the circle cases src/low/a.cpp includes high/b.h,
// which includes low/a.h. A header and its source count as one node, `src/low/a`, so the two
// includes close a circle although no single file reaches itself. The upward row is listed there
// so that the arrow adds no finding of its own.
const Case CASES[] = {
    {"as the page says", {}, "", "", ""},
    {"an upward include the page does not list",
     {{"src/low/c.cpp", "#include \"low/a.h\"\n#include \"high/b.h\"\n"}}, "", "",
     "src/low/c.cpp:2 includes src/high/b.h, from src/low/ (layer 10) up to src/high/ (layer 20)"},
    {"an upward include by a path from the including file",
     {{"src/low/c.cpp", "  #  include \"../high/b.h\"  // b\n"}}, "", "", "src/low/c.cpp:1 includes src/high/b.h"},
    {"an upward include the page lists", {{"src/low/c.cpp", "#include \"high/b.h\"\n"}},
     "| `src/high/b.h` | `src/low/c.cpp` | its debt |\n", "", ""},
    {"a listed upward include that is gone", {}, "| `src/high/b.h` | `src/low/a.cpp`, `src/low/c.cpp` | gone |\n", "",
     "lists src/low/a.cpp including src/high/b.h as an arrow that runs upward, but it does not"},
    {"a folder the page does not name", {{"src/vault/v.cpp", "#include \"low/a.h\"\n"}}, "", "",
     "src/vault/ holds sources but docs/architecture.md names no such room: add a row for it"},
    {"a folder of a tool the page does not name", {{"tools/vault/main.cpp", "int main() {}\n"}}, "", "",
     "tools/vault/ holds sources"},
    {"a folder inside a room is a room of its own", {{"src/low/deep/d.h", ""}}, "", "", "src/low/deep/ holds sources"},
    {"a circle between rooms the page does not list", {{"src/low/a.cpp", "#include \"high/b.h\"\n"}},
     "| `src/high/b.h` | `src/low/a.cpp` | its debt |\n", "",
     "a circle of files joins 2 rooms and is not among the known circles of docs/architecture.md: `src/high/b`, "
     "`src/low/a`"},
    {"a circle between rooms the page lists", {{"src/low/a.cpp", "#include \"high/b.h\"\n"}},
     "| `src/high/b.h` | `src/low/a.cpp` | its debt |\n", "| `src/low/a`, `src/high/b` | its debt |\n", ""},
    {"a listed circle that is gone", {}, "", "| `src/low/a`, `src/high/b` | gone |\n",
     "lists a circle that no longer stands as listed: `src/high/b`, `src/low/a`"},
    {"a circle inside one room is the room's own",
     {{"src/low/x.h", ""}, {"src/low/x.cpp", "#include \"low/y.h\"\n"}, {"src/low/y.h", ""},
      {"src/low/y.cpp", "#include \"x.h\"\n"}},
     "", "", ""},
    {"tests above everything may include anything", {{"tests/t.cpp", "#include \"high/b.h\"\n#include \"low/a.h\"\n"}},
     "", "", ""},
    {"a room that calls the host's file system itself",
     {{"src/high/c.cpp", "int f() {\n  return rename(\"a\", \"b\");\n}\n"}}, "", "",
     "src/high/c.cpp:2 calls rename() on the host's file system"},
    {"a qualified call is a call", {{"src/high/c.cpp", "void f() { std::remove(\"a\"); }\n"}}, "", "",
     "src/high/c.cpp:1 calls remove()"},
    {"members, other namespaces, comments and texts are no calls",
     {{"src/high/c.cpp", "// rename(a, b) is what DOS refused\n/* unlink(x) */ void f(F& x, F* p) {\n"
                         "  x.open(1); p->stat(2); fs::remove(3); g(\"link(\", 'x');\n  pc_rename(a, b); relink(c);\n}\n"}},
     "", "", ""},
    {"a file call the page lists", {{"src/low/c.cpp", "void f() { fsync(1); close(1); }\n"}}, "", "", "",
     "| `src/low/c.cpp` | `fsync`, `close` | its debt |\n"},
    {"a room off the PC may call the host", {{"src/high/c.cpp", "void f() { unlink(\"x\"); }\n"}}, "", "", "",
     "| `src/high/` | any | a program of its own |\n"},
    {"a listed file call that is gone", {}, "", "",
     "lists src/low/a.cpp calling unlink() on the host's file system, but it does not",
     "| `src/low/a.cpp` | `unlink` | gone |\n"},
};

class HousePlanCase : public ::testing::TestWithParam<Case> {
protected:
    // mkdtemp writes the final name into the array, which is why it is no string literal. If it
    // fails, the test body is skipped and root_ stays empty.
    void SetUp() override {
        char tmpl[] = "/tmp/veldar-house-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // With the error code a failed cleanup is ignored instead of throwing out of the teardown.
        fs::remove_all(root_, ec);
    }
    // Replaces a file that is already there. The temporary stream closes at the end of the
    // statement, so the text is on disk before the checker reads it.
    void write(const std::string& name, const std::string& text) {
        fs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name) << text;
    }
    fs::path root_;
};

TEST_P(HousePlanCase, finds_what_the_page_does_not_say) {
    const Case& c = GetParam();
    write("src/low/a.h", "#pragma once\n");
    write("src/low/a.cpp", "#include \"low/a.h\"\n");
    write("src/high/b.h", "#pragma once\n#include \"low/a.h\"\n");
    // A system header and a quoted one that is nowhere in the tree: neither may give a finding, as
    // the case "as the page says" shows.
    write("src/high/b.cpp", "#include \"high/b.h\"\n#include <vector>\n#include \"no/such.h\"\n");
    for (const auto& [name, text] : c.files) write(name, name == "src/low/a.cpp" ? "#include \"low/a.h\"\n" + text : text);
    // The headings come from the plan reader's own constants, so page and reader cannot drift
    // apart. The table under "More" has a row that looks like a room.
    write("docs/architecture.md", std::string("# The house\n\n## Rooms\n\n| room | layer | holds |\n|---|---|---|\n"
                                              "| `src/low/` | 10 | the ground |\n| `src/high/` | 20 | the roof |\n"
                                              "| `tests/` | 200 | tests |\n\n") +
                                      PLAN_UPWARD + "\n\n| header | included by | removed by |\n|---|---|---|\n" +
                                      c.upward_rows + "\n" + PLAN_CIRCLES + "\n\n| circle | broken by |\n|---|---|\n" +
                                      c.circle_rows + "\n" + PLAN_FILE_CALLS + "\n\n| file | calls | removed by |\n|---|---|---|\n" +
                                      c.file_call_rows + "\n## More\n\n| `src/not/a/room/` | 1 |\n");
    HousePlan plan = read_house_plan(root_ / "docs/architecture.md");
    ASSERT_TRUE(plan.problems.empty()) << listed(plan.problems);
    // low, high and tests: the row under "More" must not have been read as a fourth room.
    ASSERT_EQ(plan.rooms.size(), 3u);
    HouseCheck check = check_house(root_, plan);
    if (*c.finding == 0) {
        EXPECT_TRUE(check.findings.empty()) << listed(check.findings);
        return;
    }
    std::string all = listed(check.findings);
    // Other findings may stand beside the expected one; only its absence fails.
    EXPECT_NE(all.find(c.finding), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(Cases, HousePlanCase, ::testing::ValuesIn(CASES), [](const auto& info) {
    std::string name;
    // GoogleTest takes only letters, digits and underscores in such a name: "a qualified call is a
    // call" becomes "a_qualified_call_is_a_call". The cast is there because isalnum is undefined
    // for a negative char.
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(HousePlan, a_page_without_its_tables_is_a_problem_not_a_pass) {
    char tmpl[] = "/tmp/veldar-house-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    // The layer is a word instead of a number, and the tables for upward includes, circles and
    // file calls are absent.
    std::ofstream(root / "page.md") << "# The house\n\n## Rooms\n\n| room | layer |\n|---|---|\n| `src/pc` | low |\n";
    EXPECT_FALSE(read_house_plan(root / "page.md").problems.empty());
    // A page that does not exist has to come back as a problem as well, not as an empty plan.
    EXPECT_FALSE(read_house_plan(root / "missing.md").problems.empty());
    fs::remove_all(root);
}

}  // namespace
