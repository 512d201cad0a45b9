// The process entry: the split into the attaching child and the engine's
// parent, and every exit status of the program.
#pragma once

struct options;
struct network_config;
struct confinement_plan;

// The parent's side after the child has exited with status 0: receives the
// descriptors on sock (one per queue; one for BESS), prints the report,
// takes root identity in the target's user namespace when a sandbox is
// asked for as non-root, runs the engine. Takes ownership of sock; the
// received descriptors are closed at the end.
// Returns 0 after the engine's normal end, -1 on failure (reported).
int run_parent(int sock, const options *opt, const network_config *cfg, const confinement_plan *conf);

// The whole program; ends the process with exit and never returns.
[[noreturn]] void launcher_main(int argc, char **argv);
