// The launcher's translation of the command line into the plans the
// subsystems below it read: the network plan and the confinement switches.
#pragma once

struct options;
struct network_config;
struct confinement_plan;

// Fills cfg from opt. Returns 0, or -1 after printing the reason.
int build_network_config(const options *opt, network_config *cfg);

// The confinement switches of opt (--enable-sandbox, --enable-seccomp).
confinement_plan build_confinement_plan(const options *opt);
