// The house as docs/architecture.md draws it, read from the page's own
// tables, and the include graph of the sources held against it: a room
// (folder) may include only rooms of its own layer or below, unless the
// page lists the arrow as a debt; no circle of files may join two rooms
// unless the page lists it; no station room calls the host's file system
// itself (open, rename, unlink, fsync, stat...) but through the PC, unless
// the page lists the call.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Headings of the page's sections whose tables the check reads.
constexpr const char* PLAN_ROOMS = "## Rooms";
constexpr const char* PLAN_UPWARD = "## Arrows that run upward today";
constexpr const char* PLAN_CIRCLES = "## Circles today";
constexpr const char* PLAN_FILE_CALLS = "## File calls outside the PC";

// The PC's room: it and the rooms inside it (the host's bridges) may call
// the host's file system; every other room under src/ goes through the PC.
constexpr const char* PC_ROOM = "src/pc/";

struct HousePlan {
    std::map<std::string, int> rooms;  // "src/pc/" -> its layer, higher is above
    std::set<std::pair<std::string, std::string>> known_upward;  // (file, the higher header it includes)
    std::vector<std::set<std::string>> known_circles;            // modules ("src/app/cues")
    std::set<std::pair<std::string, std::string>> known_file_calls;  // (file, the call: "unlink")
    std::set<std::string> rooms_off_the_pc;  // rooms that are programs of their own: "src/shop/"
    std::vector<std::string> problems;                           // what could not be read
};

HousePlan read_house_plan(const std::filesystem::path& page);

struct HouseInclude {
    std::string file;    // from the project's root: "src/lines/lines.cpp"
    int line;
    std::string header;  // the file it names, from the root
};

struct HouseCheck {
    std::vector<std::string> findings;  // empty: the house is as the page says
    int includes = 0;                   // includes of one file of src/ by another
    std::vector<HouseInclude> upward;   // of those, the ones running upward
    std::set<std::pair<std::string, std::string>> upward_rooms;  // (lower room, higher room)
    std::vector<std::vector<std::string>> circles;       // circles of modules joining rooms
    std::vector<std::vector<std::string>> room_circles;  // circles inside one room
    int file_calls = 0;  // calls of the host's file system outside the PC, listed or not
};

// The calls of the host's file system that the station makes through the PC.
const std::vector<std::string>& host_file_calls();
// Each such call in a C++ text (comments and literals aside), with its line.
std::vector<std::pair<int, std::string>> file_calls_in(const std::string& text);

// Every folder holding C++ under src/ and tools/ must be a room of the
// page; the rooms outside those two are read as far as they are named.
HouseCheck check_house(const std::filesystem::path& root, const HousePlan& plan);
