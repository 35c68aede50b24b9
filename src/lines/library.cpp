// Storing received programs: whole files only, never over another.
#include "lines/library.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "lines/lines.h"
#include "pc/pc.h"

namespace {

const char TEMP_NAME[] = "receive.tmp";

bool exists(const char* path) {
    struct stat st {};
    return lstat(path, &st) == 0;
}

bool make_folder(const char* path) {
    if (mkdir(path, 0777) == 0 || errno == EEXIST) {
        struct stat st {};
        return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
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
    const char* why;
    FILE* fa = pc_host_open_for_reading(a, &why);
    FILE* fb = fa ? pc_host_open_for_reading(b, &why) : nullptr;
    bool same = fa && fb;
    while (same) {
        int ca = std::fgetc(fa), cb = std::fgetc(fb);
        if (ca != cb) same = false;
        if (ca == EOF) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// Renames only onto a free name: 1 done, 0 the name is taken, -1 failed.
int rename_to_free(const char* from, const char* to) {
    // link() refuses an existing name, which rename() would replace.
    if (link(from, to) == 0) {
        unlink(from);
        return 1;
    }
    if (errno == EEXIST) return 0;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV) return -1;
    // A file system without hard links: look first, then rename.
    if (exists(to)) return 0;
    return std::rename(from, to) == 0 ? 1 : -1;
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
    struct stat before {};
    if (lstat(newest, &before) != 0) return 0;
    char earlier[RECEIVE_PATH_SIZE];
    int n = 1;
    for (; n <= 999; ++n) {
        std::snprintf(earlier, sizeof earlier, "%s/%s.%03d", folder, base, n);
        if (link(newest, earlier) == 0) break;
        if (errno == EEXIST) continue;
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV) return -1;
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
    struct stat kept {};
    if (lstat(earlier, &kept) != 0 || kept.st_ino != before.st_ino || kept.st_dev != before.st_dev) return 0;
    if (std::rename(temp_path, newest) != 0) {
        unlink(earlier);
        return -1;
    }
    return 1;
}

bool digest_of(FILE* f, uint8_t digest[32]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    uint8_t buf[4096];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) ok = EVP_DigestUpdate(ctx, buf, n) == 1;
    if (ok && std::ferror(f)) ok = false;
    unsigned len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The O number's digits of a left-over file, from its first lines.
bool leftover_number(const char* path, char* digits, int size) {
    const char* why;
    FILE* f = pc_host_open_for_reading(path, &why);
    if (!f) return false;
    char line[256];
    bool found = false;
    for (int i = 0; i < 8 && !found && std::fgets(line, sizeof line, f); ++i) {
        const char* p = line;
        while (*p == ' ' || *p == '\t' || *p == '%') ++p;
        if ((*p != 'O' && *p != 'o' && *p != ':') || p[1] < '0' || p[1] > '9') continue;
        int n = 0;
        for (const char* d = p + 1; *d >= '0' && *d <= '9' && n < size - 1; ++d) digits[n++] = *d;
        digits[n] = 0;
        found = n >= 1 && n <= 7;
    }
    std::fclose(f);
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
    unlink(temp_path);
    return open(temp_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int write_receive_bytes(int fd, int64_t at, const uint8_t* data, int n) {
    if (receive_disk_fault.stall_ms > 0) {
        int32_t ms = receive_disk_fault.stall_ms;
        receive_disk_fault.stall_ms = 0;
        // A slow disk: the write takes its time while interrupts go on.
        while (ms > 0) {
            uint16_t step = uint16_t(ms > 50 ? 50 : ms);
            pc_pause_ms(step);
            ms -= step;
        }
    }
    if (receive_disk_fault.full) {
        errno = ENOSPC;
        return 0;
    }
    int limit = n;
    if (receive_disk_fault.cut_after > 0) {
        // A disk that fills within this write: part of it lands, then no room.
        limit = receive_disk_fault.cut_after < n ? int(receive_disk_fault.cut_after) : n;
        receive_disk_fault.cut_after = 0;
        receive_disk_fault.full = 1;
    }
    int done = 0;
    while (done < limit) {
        ssize_t w = pwrite(fd, data + done, size_t(limit - done), off_t(at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return done;
        }
        done += int(w);
    }
    if (done < n) errno = ENOSPC;
    return done;
}

int16_t close_receive_temp(int fd, int64_t length) {
    bool ok = ftruncate(fd, off_t(length)) == 0;
    if (receive_disk_fault.altered && length > 0) {
        // A disk that keeps something else than it was given.
        receive_disk_fault.altered = 0;
        uint8_t b = 0;
        if (pread(fd, &b, 1, off_t(length / 2)) == 1) {
            b = uint8_t(b ^ 0x01);
            if (pwrite(fd, &b, 1, off_t(length / 2)) != 1) ok = false;
        }
    }
    if (!(fsync(fd) == 0 || errno == EINVAL)) ok = false;
    if (close(fd) != 0) ok = false;
    return ok ? 1 : 0;
}

int16_t receive_file_digest(const char* path, uint8_t digest[32]) {
    const char* why;
    FILE* f = pc_host_open_for_reading(path, &why);
    if (!f) return 0;
    bool ok = digest_of(f, digest);
    std::fclose(f);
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
                unlink(temp_path);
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
                unlink(temp_path);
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
    struct stat st {};
    if (lstat(temp_path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (st.st_size == 0) {
        unlink(temp_path);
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
