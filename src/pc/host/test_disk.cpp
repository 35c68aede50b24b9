// The test host's disk: the host's own, with the faults a test puts in front
// of it (a stall, a full disk, a write cut short, a byte changed).
#include <cerrno>

#include "pc/host/host_disk.h"
#include "pc/host/test_host.h"
#include "pc/pc.h"

TestDiskFault test_disk_fault;

namespace {

int faulty_write_at(int handle, int64_t at, const void* data, int n) {
    if (test_disk_fault.stall_ms > 0) {
        int32_t ms = test_disk_fault.stall_ms;
        test_disk_fault.stall_ms = 0;
        // A slow disk: the write takes its time while interrupts go on.
        while (ms > 0) {
            uint16_t step = uint16_t(ms > 50 ? 50 : ms);
            pc_pause_ms(step);
            ms -= step;
        }
    }
    if (test_disk_fault.full) return -ENOSPC;
    if (test_disk_fault.cut_after > 0) {
        // A disk that fills within this write: part of it lands, then no room.
        if (test_disk_fault.cut_after < n) n = int(test_disk_fault.cut_after);
        test_disk_fault.cut_after = 0;
        test_disk_fault.full = 1;
    }
    return HOST_DISK.write_at(handle, at, data, n);
}

int faulty_commit(int handle) {
    PcFileInfo info{};
    if (test_disk_fault.altered && HOST_DISK.handle_info(handle, &info) == 0 && info.size > 0) {
        // A disk that keeps something else than it was given.
        test_disk_fault.altered = 0;
        uint8_t b = 0;
        if (HOST_DISK.read_at(handle, info.size / 2, &b, 1) == 1) {
            b = uint8_t(b ^ 0x01);
            if (HOST_DISK.write_at(handle, info.size / 2, &b, 1) != 1) return -EIO;
        }
    }
    return HOST_DISK.commit(handle);
}

}  // namespace

PcDisk test_disk;

const PcDisk* test_disk_install() {
    test_disk_fault = TestDiskFault{};
    test_disk = HOST_DISK;
    test_disk.write_at = faulty_write_at;
    test_disk.commit = faulty_commit;
    return &test_disk;
}
