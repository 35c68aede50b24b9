// The host's vault: a clone of the shop's library worked on by one thread
// of its own running git as child processes. The station's thread only
// writes queue files and reads a snapshot of the release under a short
// lock; fetching, fast-forwarding, committing and pushing all happen on the
// worker, so a remote that is slow, away or refusing costs it nothing.
#pragma once

#include "pc/vault.h"

const PcVault* vault_client();

// For tests: the time limit of each git call that goes to the network
// (a stalled server), 120 s unless set.
void vault_client_set_network_timeout_ms(int ms);
