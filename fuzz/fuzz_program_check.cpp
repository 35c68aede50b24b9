// libFuzzer entry for the program_check target; the body is shared with the regression tests.
#include "program_check_target.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::program_check_one(data, size);
}
