// libFuzzer entry for the path_scan target; the body is shared with the regression tests.
#include "path_scan_target.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::path_scan_one(data, size);
}
