// The command interpreter. The station only ever asks for a directory
// listing and for deleting a file by name; both are built in, so nothing a
// file name holds can ever reach a shell.
#include <cctype>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/pc.h"

namespace {

bool starts_with_word(const char*& s, const char* word) {
    size_t n = std::strlen(word);
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
    if (s[n] != ' ' && s[n] != '\t') return false;
    s += n;
    while (*s == ' ' || *s == '\t') ++s;
    return true;
}

std::string trim(std::string s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

int delete_file(const std::string& name) {
    if (name.empty()) return -1;
    char path[4096];
    pc_host_path(name.c_str(), path, sizeof path);
    struct stat st {};
    // DEL removes a file by its name; a link is removed itself, never
    // what it points to, and directories are left alone.
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    return unlink(path) == 0 ? 0 : -1;
}

}  // namespace

int pc_run_command(const char* command) {
    if (!command) return -1;
    const char* s = command;
    while (*s == ' ' || *s == '\t') ++s;
    if (starts_with_word(s, "DIR")) {
        // DIR /ON /B /S spec > file
        const char* opts[] = {"/ON", "/B", "/S"};
        for (const char* o : opts)
            if (!starts_with_word(s, o)) return -1;
        std::string rest = s;
        size_t gt = rest.rfind('>');
        if (gt == std::string::npos) return -1;
        std::string spec = trim(rest.substr(0, gt));
        std::string out = trim(rest.substr(gt + 1));
        if (spec.empty() || out.empty()) return -1;
        // A listing of a big tree takes a while: what the program has put
        // on the screen (a rebuild notice) shows meanwhile, as on DOS.
        pc_host()->present(true);
        return pc_dir_listing(spec.c_str(), out.c_str());
    }
    if (starts_with_word(s, "DEL")) return delete_file(trim(s));
    return -1;
}

int pc_run_editor(const char* editor, const char* file) {
    if (!editor || !file) return -1;
    char path[4096];
    pc_host_path(file, path, sizeof path);
    pc_host()->present(true);
    int r = pc_host()->run_editor(editor, path);
    pc_host()->present(true);
    return r;
}
