// The launcher: the order of the program's steps and every exit status.
//
// Theory of operation:
//  1. Read the command line and derive the network plan. A rejected command
//     line or plan ends the process here, before any other process exists.
//  2. The process stops being dumpable, before any of it enters the
//     target's namespaces: the child joins the target's user namespace, and
//     so does the parent for a rootless sandbox, where that namespace's root
//     holds CAP_SYS_PTRACE over them. Not dumpable, a process can be traced
//     and have its memory read only with CAP_SYS_PTRACE in the user
//     namespace it was started in, which nothing in the target holds. The
//     flag is inherited by the fork and kept by setns; /proc/PID of the
//     program then belongs to root, which only root's own tools notice.
//  3. Create an AF_UNIX stream socket pair and fork. Standard output is
//     flushed first, so no buffered text is written by both processes.
//  4. The child enters the target (TAP device, or the BESS socket), sends
//     exactly one message over its end of the pair and exits: one
//     descriptor, or one per queue of a multi-queue TAP device (--queues).
//  5. The parent closes the child's end, waits for the child to exit, and
//     only then receives the descriptors: the message has been waiting in the
//     socket buffer, and with the child's end closed a child that sent
//     nothing yields an empty read rather than a reader blocked forever.
//  6. The parent prints the startup report, takes root identity inside the
//     target's user namespace when a sandbox is asked for by a non-root
//     user, and runs the engine until the exit descriptor reports an event.
// The usage text is printed only for rejected command lines; every other
// failure prints its message and a trailer naming the routine that failed.
#include "launcher/launcher.hpp"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "attach/bess.hpp"
#include "attach/handover.hpp"
#include "attach/namespace.hpp"
#include "attach/tap.hpp"
#include "engine/event_loop.hpp"
#include "launcher/options.hpp"
#include "launcher/plan_from_options.hpp"
#include "launcher/report.hpp"
#include "plan/confinement.hpp"
#include "plan/network_plan.hpp"
#include "plan/owned_fd.hpp"

namespace {

bool is_bess(const options *opt)
{
    return opt->target_type != nullptr && strcmp(opt->target_type, "bess") == 0;
}

[[noreturn]] void finish(options *opt, int status)
{
    options_release(opt);
    exit(status);
}

// Waits for the child, retrying EINTR. Returns 0 when it exited with status
// 0; otherwise reports and returns the status the process must exit with.
int wait_child(pid_t child)
{
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            perror("waitpid");
            return EXIT_FAILURE;
        }
    }
    if (!WIFEXITED(wstatus)) {
        fprintf(stderr, "child failed(wstatus=%d, !WIFEXITED)\n", wstatus);
        return EXIT_FAILURE;
    }
    if (WEXITSTATUS(wstatus) != 0) {
        fprintf(stderr, "child failed(%d)\n", WEXITSTATUS(wstatus));
        return WEXITSTATUS(wstatus);
    }
    return 0;
}

}  // namespace

int run_parent(int sock, const options *opt, const network_config *cfg, const confinement_plan *conf)
{
    owned_fd pair_end(sock);
    const size_t queues = frame_queue_count(opt);
    owned_fd tapfds[HANDOVER_MAX_FDS];
    if (recv_fds(pair_end.get(), tapfds, queues) < 0)
        return -1;
    int fds[HANDOVER_MAX_FDS];
    for (size_t i = 0; i < queues; i++)
        fds[i] = tapfds[i].get();
    char text[HANDOVER_FDS_TEXT_SIZE];
    format_fds(text, sizeof(text), fds, queues);
    fprintf(stderr, "received tapfd=%s\n", text);
    pair_end.reset();

    print_startup_report(cfg, opt->api_socket);
    // A supervisor reads the report while the engine runs: it must not sit
    // in the buffer of a pipe.
    fflush(stdout);

    if (conf->enable_sandbox && geteuid() != 0) {
        if (join_target_ns(opt->target_pid, nullptr, nullptr, true) < 0)
            return -1;
        if (setegid(0) < 0) {
            fprintf(stderr, "setegid(0)\n");
            return -1;
        }
        if (seteuid(0) < 0) {
            fprintf(stderr, "seteuid(0)\n");
            return -1;
        }
    }

    // The child gave every queue the same settings: the first tells the kind.
    frame_descriptor_kind kind = {};
    kind.tap = is_tap_descriptor(fds[0], &kind.vnet_header);
    // UDP super-frames only with the UDP flow path, which sends a run of
    // datagrams as one and hands the namespace received runs as one. The
    // first queue probes the kernel; the others must then take it too.
    if (kind.vnet_header && !cfg->enable_slirp_udp) {
        kind.udp_offload = tap_enable_udp_offload(fds[0]);
        for (size_t i = 1; kind.udp_offload && i < queues; i++) {
            if (!tap_enable_udp_offload(fds[i])) {
                perror("ioctl(TUNSETOFFLOAD)");
                return -1;
            }
        }
    }
    if (do_slirp_queues(fds, queues, kind, opt->exit_fd, opt->ready_fd, opt->api_socket, cfg, conf) < 0) {
        fprintf(stderr, "do_slirp failed\n");
        return -1;
    }
    return 0;
}

void launcher_main(int argc, char **argv)
{
    options opt;
    network_config cfg;
    int pair[2];

    options_init(&opt);
    memset(&cfg, 0, sizeof(cfg));
    parse_options(argc, argv, &opt);

    if (build_network_config(&opt, &cfg) < 0)
        finish(&opt, EXIT_FAILURE);
    confinement_plan conf = build_confinement_plan(&opt);

    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0) {
        perror("prctl(PR_SET_DUMPABLE)");
        finish(&opt, EXIT_FAILURE);
    }

    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) {
        perror("socketpair");
        finish(&opt, EXIT_FAILURE);
    }

    // The warnings printed so far must not be written again by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        finish(&opt, EXIT_FAILURE);
    }
    if (child == 0) {
        // A child waiting for a BESS peer blocks without limit: it must not
        // outlive a parent that a supervisor has killed, holding the socket.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(EXIT_FAILURE);
        close(pair[0]);
        int rc = is_bess(&opt) ? child_bess(pair[1], opt.bess_socket_path)
                               : child_tap(pair[1], opt.target_pid, opt.netns_path, opt.userns_path,
                                           opt.tapname, opt.configure, &cfg, frame_queue_count(&opt));
        finish(&opt, rc);
    }
    close(pair[1]);

    int status = wait_child(child);
    if (status != 0)
        finish(&opt, status);

    if (run_parent(pair[0], &opt, &cfg, &conf) < 0) {
        fprintf(stderr, "parent failed\n");
        finish(&opt, EXIT_FAILURE);
    }
    finish(&opt, EXIT_SUCCESS);
}
