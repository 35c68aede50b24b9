// The host's vault, as installed.
#include "pc/vault.h"

namespace {
const PcVault* installed;
}

void pc_install_vault(const PcVault* vault) { installed = vault; }
const PcVault* pc_vault() { return installed; }
