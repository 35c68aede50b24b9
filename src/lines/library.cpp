// Storing received programs: whole files only, never over another.
#include "lines/library.h"

#include <fcntl.h>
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
        else return -1;
        int r = rename_to_free(from, out);
        if (r != 0) return r;
    }
    return -1;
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
    return open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int16_t write_receive_bytes(int fd, const uint8_t* data, int n) {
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
    while (n > 0) {
        ssize_t w = write(fd, data, size_t(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        data += w;
        n -= int(w);
    }
    return 1;
}

int16_t close_receive_temp(int fd) {
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    if (close(fd) != 0) ok = false;
    return ok ? 1 : 0;
}

int16_t store_reception(int16_t nc, const char* temp_path, const char* base, int16_t kind, char* final_path,
                        int size) {
    char folder[RECEIVE_PATH_SIZE];
    final_path[0] = 0;
    if (!receive_folder(nc, folder, sizeof folder)) return RECEPTION_LOST;
    if (kind != KEEP_GOOD) {
        if (move_to_numbered(temp_path, folder, base, kind, final_path, size) == 1) return RECEPTION_KEPT_APART;
        final_path[0] = 0;
        return RECEPTION_LOST;
    }
    char newest[RECEIVE_PATH_SIZE];
    std::snprintf(newest, sizeof newest, "%s/%s.nc", folder, base);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (exists(newest)) {
            if (same_content(newest, temp_path)) {
                unlink(temp_path);
                std::snprintf(final_path, size_t(size), "%s", newest);
                return RECEPTION_IDENTICAL;
            }
            char earlier[RECEIVE_PATH_SIZE];
            if (move_to_numbered(newest, folder, base, KEEP_GOOD, earlier, sizeof earlier) < 0) break;
        }
        int r = rename_to_free(temp_path, newest);
        if (r == 1) {
            std::snprintf(final_path, size_t(size), "%s", newest);
            return RECEPTION_STORED;
        }
        if (r < 0) break;
        // Someone put a file there in between: it becomes a version too.
    }
    // Never lost: what could not go in place is kept apart.
    if (move_to_numbered(temp_path, folder, base, KEEP_CUT, final_path, size) == 1) return RECEPTION_KEPT_APART;
    final_path[0] = 0;
    return RECEPTION_LOST;
}
