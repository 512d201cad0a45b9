// The confinement plan: which confinement steps the engine takes after its
// start-up and before the ready byte. Filled by the launcher, read by the
// engine; kept apart from the network plan because it is not part of the
// network.
#pragma once

struct confinement_plan {
    bool enable_sandbox;  // mount namespace, read-only root, capabilities dropped
    bool enable_seccomp;  // the seccomp deny list, loaded last
    bool drop_root;       // started by root: the sandbox gives up uid 0 (and the
                          // control socket's file is removed by a helper)
};
