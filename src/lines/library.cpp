// Storing received programs: whole files only, never over another.
#include "lines/library.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "lines/lines.h"
#include "pc/pc.h"

namespace {

const char TEMP_NAME[] = "receive.tmp";

bool exists(const char* path) {
    PcFileInfo info{};
    return pc_file_info(path, false, &info) == 0;
}

bool make_folder(const char* path) {
    const int made = pc_make_folder(path);
    if (made == 0 || made == -EEXIST) {
        PcFileInfo info{};
        return pc_file_info(path, true, &info) == 0 && info.kind == PC_KIND_FOLDER;
    }
    return false;
}

// Every folder of the path, as mkdir -p.
bool make_folders(char* path) {
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = 0;
        bool ok = make_folder(path);
        *p = '/';
        if (!ok) return false;
    }
    return make_folder(path);
}

// A FIFO or a device under a version's name (nothing the station wrote)
// is never waited on: it differs.
bool same_content(const char* a, const char* b) {
    const int fa = pc_open_existing(a);
    const int fb = fa >= 0 ? pc_open_existing(b) : -1;
    bool same = fa >= 0 && fb >= 0;
    uint8_t ba[4096], bb[4096];
    for (int64_t at = 0; same;) {
        const int na = pc_read_at(fa, at, ba, sizeof ba), nb = pc_read_at(fb, at, bb, sizeof bb);
        // A read that fails differs, as at the end of one file before the other's.
        if (na < 0 || na != nb || std::memcmp(ba, bb, size_t(na)) != 0) same = false;
        if (na <= 0) break;
        at += na;
    }
    if (fa >= 0) pc_close(fa);
    if (fb >= 0) pc_close(fb);
    return same;
}

// Renames only onto a free name: 1 done, 0 the name is taken, -1 failed.
int rename_to_free(const char* from, const char* to) {
    const int r = pc_rename(from, to);
    return r == 0 ? 1 : r == -EEXIST ? 0 : -1;
}

// The version numbers of a program are used up (.001 to .999, or .c01 to
// .c99 and .e01 to .e99): told apart from a failure of the disk.
bool numbers_used_up;

// The first free name base.xNN / base.NNN for a version or a file kept apart.
int move_to_numbered(const char* from, const char* folder, const char* base, int16_t kind, char* out, int size) {
    const char* first = kind == KEEP_ERRORS ? "err" : kind == KEEP_CUT ? "cut" : nullptr;
    if (first) {
        std::snprintf(out, size_t(size), "%s/%s.%s", folder, base, first);
        int r = rename_to_free(from, out);
        if (r != 0) return r;
    }
    for (int n = 1; n <= 999; ++n) {
        if (kind == KEEP_GOOD) std::snprintf(out, size_t(size), "%s/%s.%03d", folder, base, n);
        else if (n <= 99) std::snprintf(out, size_t(size), "%s/%s.%c%02d", folder, base, kind == KEEP_ERRORS ? 'e' : 'c', n);
        else break;
        int r = rename_to_free(from, out);
        if (r != 0) return r;
    }
    numbers_used_up = true;
    return -1;
}

// The newest version gets the next free number while it stays in place (a
// second name of the same file), and the new one then replaces it in one
// rename: there is always a current version. 1 done, 0 the newest changed
// meanwhile, -1 failed (the newest untouched).
int replace_newest(const char* temp_path, const char* newest, const char* folder, const char* base) {
    PcFileInfo before{};
    if (pc_file_info(newest, false, &before) != 0) return 0;
    char earlier[RECEIVE_PATH_SIZE];
    int n = 1;
    for (; n <= 999; ++n) {
        std::snprintf(earlier, sizeof earlier, "%s/%s.%03d", folder, base, n);
        const int linked = pc_link(newest, earlier);
        if (linked == 0) break;
        if (linked == -EEXIST) continue;
        if (linked != -EPERM && linked != -EOPNOTSUPP && linked != -EXDEV) return -1;
        // Without hard links: the old way, move then put in place.
        int r = rename_to_free(newest, earlier);
        if (r < 0) return -1;
        if (r == 0) continue;
        return rename_to_free(temp_path, newest) == 1 ? 1 : -1;
    }
    if (n > 999) {
        numbers_used_up = true;
        return -1;
    }
    PcFileInfo kept{};
    if (pc_file_info(earlier, false, &kept) != 0 || kept.node != before.node || kept.device != before.device) return 0;
    // The one replacing rename: the newest keeps its number as the new one
    // takes its name in one step.
    if (pc_replace(temp_path, newest) != 0) {
        pc_remove(earlier);
        return -1;
    }
    return 1;
}

bool digest_of(int f, uint8_t digest[32]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    uint8_t buf[4096];
    int n = 0;
    for (int64_t at = 0; ok && (n = pc_read_at(f, at, buf, sizeof buf)) > 0; at += n)
        ok = EVP_DigestUpdate(ctx, buf, size_t(n)) == 1;
    if (ok && n < 0) ok = false;
    unsigned len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The O number's digits of a left-over file, from its first lines.
bool leftover_number(const char* path, char* digits, int size) {
    PcFile* f = pc_fopen(path, "rb");
    if (!f) return false;
    char line[256];
    bool found = false;
    for (int i = 0; i < 8 && !found && pc_fgets(line, sizeof line, f); ++i) {
        const char* p = line;
        while (*p == ' ' || *p == '\t' || *p == '%') ++p;
        if ((*p != 'O' && *p != 'o' && *p != ':') || p[1] < '0' || p[1] > '9') continue;
        int n = 0;
        for (const char* d = p + 1; *d >= '0' && *d <= '9' && n < size - 1; ++d) digits[n++] = *d;
        digits[n] = 0;
        found = n >= 1 && n <= 7;
    }
    pc_fclose(f);
    return found;
}

}  // namespace

int16_t receive_folder(int16_t nc, char* folder, int size) {
    char dir[RECEIVE_PATH_SIZE];
    pc_host_path(settings.receivedir[0] ? settings.receivedir : ".", dir, sizeof dir);
    size_t n = std::strlen(dir);
    while (n > 1 && dir[n - 1] == '/') dir[--n] = 0;
    std::snprintf(folder, size_t(size), "%s/nc%d", dir, nc + 1);
    return make_folders(folder) ? 1 : 0;
}

int open_receive_temp(int16_t nc, char* temp_path, int size) {
    char folder[RECEIVE_PATH_SIZE];
    if (!receive_folder(nc, folder, sizeof folder)) return -1;
    std::snprintf(temp_path, size_t(size), "%s/%s", folder, TEMP_NAME);
    // Our own scratch name: whatever holds it (a link included) is replaced.
    pc_remove(temp_path);
    const int h = pc_create_new(temp_path);
    if (h < 0) {
        errno = -h;
        return -1;
    }
    return h;
}

int write_receive_bytes(int fd, int64_t at, const uint8_t* data, int n) { return pc_write_at(fd, at, data, n); }

int16_t close_receive_temp(int fd, int64_t length) {
    bool ok = pc_set_size(fd, length) == 0;
    const int committed = pc_commit(fd);
    if (!(committed == 0 || committed == -EINVAL)) ok = false;
    if (pc_close(fd) != 0) ok = false;
    return ok ? 1 : 0;
}

int16_t receive_file_digest(const char* path, uint8_t digest[32]) {
    const int f = pc_open_existing(path);
    if (f < 0) return 0;
    bool ok = digest_of(f, digest);
    pc_close(f);
    return ok ? 1 : 0;
}

int16_t store_reception(int16_t nc, const char* temp_path, const char* base, int16_t kind, char* final_path,
                        int size, const char** why) {
    char folder[RECEIVE_PATH_SIZE];
    final_path[0] = 0;
    *why = "";
    numbers_used_up = false;
    if (!receive_folder(nc, folder, sizeof folder)) return RECEPTION_LOST;
    if (kind != KEEP_GOOD) {
        if (move_to_numbered(temp_path, folder, base, kind, final_path, size) == 1) return RECEPTION_KEPT_APART;
        final_path[0] = 0;
        if (numbers_used_up) *why = "version numbers used up";
        return RECEPTION_LOST;
    }
    char newest[RECEIVE_PATH_SIZE];
    std::snprintf(newest, sizeof newest, "%s/%s.nc", folder, base);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int r;
        if (exists(newest)) {
            if (same_content(newest, temp_path)) {
                pc_remove(temp_path);
                std::snprintf(final_path, size_t(size), "%s", newest);
                return RECEPTION_IDENTICAL;
            }
            r = replace_newest(temp_path, newest, folder, base);
        } else {
            r = rename_to_free(temp_path, newest);
        }
        if (r == 1) {
            std::snprintf(final_path, size_t(size), "%s", newest);
            return RECEPTION_STORED;
        }
        if (r < 0) break;
        // Someone put a file there in between: it becomes a version too.
    }
    // Never lost: what could not go in place is kept apart.
    if (numbers_used_up) *why = "version numbers used up";
    bool used_up = numbers_used_up;
    if (move_to_numbered(temp_path, folder, base, KEEP_CUT, final_path, size) == 1) return RECEPTION_KEPT_APART;
    if (used_up || numbers_used_up) *why = "version numbers used up";
    final_path[0] = 0;
    return RECEPTION_LOST;
}

int16_t store_numberless(int16_t nc, const char* temp_path, uint32_t digest, char* final_path, int size) {
    char folder[RECEIVE_PATH_SIZE];
    final_path[0] = 0;
    if (!receive_folder(nc, folder, sizeof folder)) return RECEPTION_LOST;
    // Seven hex digits: a name shared by two programs is a one in 2^28 case,
    // and then the next value is taken.
    for (uint32_t k = 0; k < 64; ++k) {
        std::snprintf(final_path, size_t(size), "%s/n%07x.nc", folder, unsigned((digest + k) & 0xFFFFFFF));
        if (exists(final_path)) {
            if (same_content(final_path, temp_path)) {
                pc_remove(temp_path);
                return RECEPTION_IDENTICAL;
            }
            continue;
        }
        int r = rename_to_free(temp_path, final_path);
        if (r == 1) return RECEPTION_STORED;
        if (r < 0) break;
    }
    char base[16];
    std::snprintf(base, sizeof base, "n%07x", unsigned(digest & 0xFFFFFFF));
    if (move_to_numbered(temp_path, folder, base, KEEP_CUT, final_path, size) == 1) return RECEPTION_KEPT_APART;
    final_path[0] = 0;
    return RECEPTION_LOST;
}

int16_t keep_apart_leftover(int16_t nc, char* final_path, int size) {
    final_path[0] = 0;
    char dir[RECEIVE_PATH_SIZE];
    pc_host_path(settings.receivedir[0] ? settings.receivedir : ".", dir, sizeof dir);
    size_t n = std::strlen(dir);
    while (n > 1 && dir[n - 1] == '/') dir[--n] = 0;
    char temp_path[RECEIVE_PATH_SIZE];
    std::snprintf(temp_path, sizeof temp_path, "%s/nc%d/%s", dir, nc + 1, TEMP_NAME);
    PcFileInfo info{};
    if (pc_file_info(temp_path, false, &info) != 0 || info.kind != PC_KIND_FILE) return 0;
    if (info.size == 0) {
        pc_remove(temp_path);
        return 0;
    }
    char digits[16];
    char base[16];
    if (leftover_number(temp_path, digits, sizeof digits)) {
        std::snprintf(base, sizeof base, "o%s", digits);
    } else {
        uint8_t digest[32] = {};
        receive_file_digest(temp_path, digest);
        std::snprintf(base, sizeof base, "n%07x",
                      unsigned((uint32_t(digest[0]) << 24 | digest[1] << 16 | digest[2] << 8 | digest[3]) & 0xFFFFFFF));
    }
    const char* why;
    store_reception(nc, temp_path, base, KEEP_CUT, final_path, size, &why);
    return 1;
}
