// libFuzzer entry for the line_readers target; the body is shared with the regression tests.
#include "line_readers_target.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::line_readers_one(data, size);
}
