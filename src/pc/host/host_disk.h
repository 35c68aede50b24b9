// The host's disk under the PC's file services by handle: POSIX calls on
// the host's file system. The Linux host uses it as it is; the test host
// puts its disk faults in front of it.
#pragma once

#include "pc/pc.h"

extern const PcDisk HOST_DISK;
