// The host's disk: each PC file service by handle as one or two POSIX calls.
// A handle is the file's descriptor.
#include "pc/host/host_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

int answer(int r) { return r == 0 ? 0 : -errno; }

int disk_create_new(const char* path) {
    // O_EXCL refuses a link under the name too: nothing is written through one.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : -errno;
}

// Without waiting: a FIFO or a device under a file's name would hold open()
// for ever. Only a regular file is taken, as DOS had no other kind.
int disk_open_existing(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return PC_NOT_A_FILE;
    }
    return fd;
}

int disk_read_at(int handle, int64_t at, void* data, int n) {
    ssize_t r;
    do r = pread(handle, data, size_t(n), off_t(at));
    while (r < 0 && errno == EINTR);
    return r >= 0 ? int(r) : -errno;
}

int disk_write_at(int handle, int64_t at, const void* data, int n) {
    ssize_t w;
    do w = pwrite(handle, data, size_t(n), off_t(at));
    while (w < 0 && errno == EINTR);
    return w >= 0 ? int(w) : -errno;
}

int disk_set_size(int handle, int64_t size) { return answer(ftruncate(handle, off_t(size))); }
int disk_commit(int handle) { return answer(fsync(handle)); }
int disk_close(int handle) { return answer(close(handle)); }

void fill_info(const struct stat& st, PcFileInfo* out) {
    out->kind = S_ISREG(st.st_mode)   ? PC_KIND_FILE
                : S_ISDIR(st.st_mode) ? PC_KIND_FOLDER
                : S_ISLNK(st.st_mode) ? PC_KIND_LINK
                                      : PC_KIND_OTHER;
    out->size = int64_t(st.st_size);
    out->device = uint64_t(st.st_dev);
    out->node = uint64_t(st.st_ino);
    out->others_may_read = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

int disk_handle_info(int handle, PcFileInfo* out) {
    struct stat st {};
    if (fstat(handle, &st) != 0) return -errno;
    fill_info(st, out);
    return 0;
}

int disk_info(const char* path, bool follow_links, PcFileInfo* out) {
    struct stat st {};
    if ((follow_links ? stat(path, &st) : lstat(path, &st)) != 0) return -errno;
    fill_info(st, out);
    return 0;
}

// link() refuses an existing name, which rename() would replace; the old
// name goes once the new one stands.
int disk_rename(const char* from, const char* to) {
    if (link(from, to) == 0) {
        unlink(from);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV) return -errno;
    // A file system without hard links: look first, then rename.
    struct stat st {};
    if (lstat(to, &st) == 0) return -EEXIST;
    return answer(std::rename(from, to));
}

int disk_replace(const char* from, const char* to) { return answer(std::rename(from, to)); }
int disk_link(const char* existing, const char* name) { return answer(link(existing, name)); }
int disk_remove(const char* path) { return answer(unlink(path)); }
int disk_make_folder(const char* path) { return answer(mkdir(path, 0777)); }

}  // namespace

const PcDisk HOST_DISK = {
    disk_create_new, disk_open_existing, disk_read_at,     disk_write_at, disk_set_size,
    disk_commit,     disk_close,         disk_handle_info, disk_info,     disk_rename,
    disk_replace,    disk_link,          disk_remove,      disk_make_folder,
};
