// DOS text-mode file streams over host files: CR LF reads as LF, a byte 26
// ends the file, LF writes as CR LF.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "pc/pc.h"

struct PcFile {
    FILE* fp;
    bool writing;
    bool at_end;  // a byte 26 was read
    bool binary;  // "rb": bytes as stored
};

void pc_host_path(const char* name, char* out, int size) {
    if (size <= 0) return;
    int i = 0;
    for (; name[i] && i < size - 1; ++i) out[i] = name[i] == '\\' ? '/' : name[i];
    out[i] = 0;
}

// Opened without waiting: a FIFO or a device under a file's name would hold
// open() for ever. Only a regular file is taken, as DOS had no other kind.
static FILE* open_regular(const char* path, int flags, const char* mode) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    // A link of a written file's name (another process may plant one in the
    // working directory) is replaced, never written through: the station
    // writes only its own files.
    if (fd < 0 && errno == ELOOP && (flags & O_NOFOLLOW) && unlink(path) == 0)
        fd = open(path, flags | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* fp = fdopen(fd, mode);
    if (!fp) close(fd);
    return fp;
}

PcFile* pc_fopen(const char* name, const char* mode) {
    if (!name || !*name || !mode) return nullptr;
    char path[4096];
    pc_host_path(name, path, sizeof path);
    int flags = 0;
    const char* m = nullptr;
    bool writing = false;
    const bool binary = mode[0] == 'r' && mode[1] == 'b';
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; m = "rb"; break;
    case 'a': flags = O_WRONLY | O_APPEND | O_CREAT; m = "ab"; writing = true; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; m = "wb"; writing = true; break;
    default: return nullptr;
    }
    FILE* fp = open_regular(path, flags, m);
    if (!fp) return nullptr;
    auto* f = static_cast<PcFile*>(std::malloc(sizeof(PcFile)));
    if (!f) {
        std::fclose(fp);
        return nullptr;
    }
    *f = {fp, writing, false, binary};
    return f;
}

int pc_fgetc(PcFile* f) {
    if (!f || f->writing || f->at_end) return -1;
    int c = std::getc(f->fp);
    if (f->binary) return c == EOF ? -1 : c;
    if (c == 26) {
        f->at_end = true;
        return -1;
    }
    if (c == '\r') {
        int d = std::getc(f->fp);
        if (d == '\n') return '\n';
        if (d != EOF) std::ungetc(d, f->fp);
        return '\r';  // a CR on its own is ordinary data in text mode
    }
    return c == EOF ? -1 : c;
}

char* pc_fgets(char* buf, int size, PcFile* f) {
    if (!buf || size <= 0) return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = pc_fgetc(f);
        if (c < 0) break;
        buf[n++] = char(c);
        if (c == '\n') break;
    }
    buf[n] = 0;
    return n ? buf : nullptr;
}

static int write_text(PcFile* f, const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (s[i] == '\n' && std::putc('\r', f->fp) == EOF) return -1;
        if (std::putc(s[i], f->fp) == EOF) return -1;
    }
    return int(len);
}

int pc_fputs(const char* s, PcFile* f) {
    if (!f || !f->writing || !s) return -1;
    return write_text(f, s, std::strlen(s));
}

int pc_vfprintf(PcFile* f, const char* fmt, va_list ap) {
    if (!f || !f->writing) return -1;
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return -1;
    if (size_t(n) < sizeof small) return write_text(f, small, size_t(n));
    char* big = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!big) return -1;
    std::vsnprintf(big, size_t(n) + 1, fmt, ap);
    int r = write_text(f, big, size_t(n));
    std::free(big);
    return r;
}

int pc_fprintf(PcFile* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = pc_vfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

void pc_rewind(PcFile* f) {
    if (!f) return;
    std::rewind(f->fp);
    f->at_end = false;
}

int pc_fclose(PcFile* f) {
    if (!f) return -1;
    int r = std::fclose(f->fp);
    std::free(f);
    return r == 0 ? 0 : -1;
}

int pc_file_stamp(PcFile* f, PcFileStamp* out) {
    struct stat st {};
    if (!f || !out || fstat(fileno(f->fp), &st) != 0) return 0;
    out->size = int64_t(st.st_size);
    out->modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return 1;
}

int pc_fread(void* buf, int size, PcFile* f) {
    if (!f || f->writing || !f->binary || !buf || size < 0) return -1;
    size_t n = std::fread(buf, 1, size_t(size), f->fp);
    if (n == 0 && std::ferror(f->fp)) return -1;
    return int(n);
}

namespace {

// Where the file's last whole line ends: its size when it ends with a line
// end, else just past its last LF (0 for none), -1 when it cannot be read.
off_t end_of_whole_lines(int fd, off_t size) {
    char chunk[4096];
    for (off_t end = size; end > 0;) {
        const off_t from = end > off_t(sizeof chunk) ? end - off_t(sizeof chunk) : 0;
        const ssize_t n = pread(fd, chunk, size_t(end - from), from);
        if (n != ssize_t(end - from)) return -1;
        for (ssize_t i = n; i > 0; --i)
            if (chunk[i - 1] == '\n') return from + i;
        end = from;
    }
    return 0;
}

}  // namespace

int pc_append_whole(const char* name, const char* header, const char* record) {
    if (!name || !*name || !record) return 0;
    char path[4096];
    pc_host_path(name, path, sizeof path);
    // A link planted under the name is replaced, never written through; a
    // FIFO or device is refused without waiting on it.
    const int flags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags, 0666);
    if (fd < 0 && errno == ELOOP && unlink(path) == 0) fd = open(path, flags | O_EXCL, 0666);
    if (fd < 0) return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    // A write of more than a page can be cut between two pages when the
    // process is killed, and a power cut can leave a tail unwritten: such a
    // record lacks its line end, and is taken back before the next goes on.
    const off_t whole = end_of_whole_lines(fd, st.st_size);
    if (whole < 0 || (whole < st.st_size && ftruncate(fd, whole) != 0)) {
        close(fd);
        return 0;
    }
    st.st_size = whole;
    const size_t header_len = st.st_size == 0 && header ? std::strlen(header) : 0;
    const size_t record_len = std::strlen(record);
    const size_t total = header_len + record_len;
    char small[2048];
    char* all = total <= sizeof small ? small : static_cast<char*>(std::malloc(total));
    if (!all) {
        close(fd);
        return 0;
    }
    if (header_len) std::memcpy(all, header, header_len);
    std::memcpy(all + header_len, record, record_len);
    ssize_t written;
    do written = write(fd, all, total);
    while (written < 0 && errno == EINTR);
    if (all != small) std::free(all);
    bool ok = written == ssize_t(total);
    // Part of a record is worse than none: a reader could not tell it apart.
    if (!ok && written > 0 && ftruncate(fd, st.st_size) != 0) ok = false;
    if (ok && fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    if (close(fd) != 0) ok = false;
    return ok ? 1 : 0;
}

// ---------------------------------------------------------------- by handle

namespace {

const PcDisk* disk() { return pc_host()->disk; }

// A name the host cannot hold whole is refused, never cut to another name.
struct HostName {
    char path[4096];
    bool fits;
    explicit HostName(const char* name) : fits(name && std::strlen(name) < sizeof path) {
        pc_host_path(fits ? name : "", path, sizeof path);
    }
};

int two_names(int (*PcDisk::*op)(const char*, const char*), const char* first, const char* second) {
    HostName a(first), b(second);
    if (!disk()) return -ENOSYS;
    return a.fits && b.fits ? (disk()->*op)(a.path, b.path) : -ENAMETOOLONG;
}

int one_name(int (*PcDisk::*op)(const char*), const char* name) {
    HostName n(name);
    if (!disk()) return -ENOSYS;
    return n.fits ? (disk()->*op)(n.path) : -ENAMETOOLONG;
}

}  // namespace

const char* pc_disk_error(int code) {
    if (code == PC_NOT_A_FILE) return "not a regular file";
    return std::strerror(code < 0 ? -code : code);
}

int pc_create_new(const char* name) { return one_name(&PcDisk::create_new, name); }
int pc_open_existing(const char* name) { return one_name(&PcDisk::open_existing, name); }

int pc_read_at(int handle, int64_t at, void* data, int n) {
    if (!disk()) return -ENOSYS;
    int done = 0;
    while (done < n) {
        int r = disk()->read_at(handle, at + done, static_cast<uint8_t*>(data) + done, n - done);
        if (r < 0) return done ? done : r;
        if (r == 0) break;
        done += r;
    }
    return done;
}

int pc_write_at(int handle, int64_t at, const void* data, int n) {
    if (!disk()) {
        errno = ENOSYS;
        return 0;
    }
    int done = 0;
    // Asked once even for nothing: the disk may have something to say.
    do {
        int w = disk()->write_at(handle, at + done, static_cast<const uint8_t*>(data) + done, n - done);
        if (w <= 0) {
            errno = w < 0 ? -w : ENOSPC;
            return done;
        }
        done += w;
    } while (done < n);
    return done;
}

int pc_set_size(int handle, int64_t size) { return disk() ? disk()->set_size(handle, size) : -ENOSYS; }
int pc_commit(int handle) { return disk() ? disk()->commit(handle) : -ENOSYS; }
int pc_close(int handle) { return disk() ? disk()->close(handle) : -ENOSYS; }

int pc_handle_info(int handle, PcFileInfo* out) {
    return disk() ? disk()->handle_info(handle, out) : -ENOSYS;
}

int pc_file_info(const char* name, bool follow_links, PcFileInfo* out) {
    HostName n(name);
    if (!disk()) return -ENOSYS;
    return n.fits ? disk()->info(n.path, follow_links, out) : -ENAMETOOLONG;
}

int pc_rename(const char* from, const char* to) { return two_names(&PcDisk::rename, from, to); }
int pc_replace(const char* from, const char* to) { return two_names(&PcDisk::replace, from, to); }
int pc_link(const char* existing, const char* name) { return two_names(&PcDisk::link, existing, name); }
int pc_remove(const char* name) { return one_name(&PcDisk::remove, name); }
int pc_make_folder(const char* name) { return one_name(&PcDisk::make_folder, name); }
