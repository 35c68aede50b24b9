// The host's message broker client, as installed.
#include "pc/publisher.h"

namespace {
const PcPublisher* installed;
}

void pc_install_publisher(const PcPublisher* publisher) { installed = publisher; }
const PcPublisher* pc_publisher() { return installed; }
