// libFuzzer entry for the program_lookup target; the body is shared with the regression tests.
#include "program_lookup_target.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::program_lookup_one(data, size);
}
