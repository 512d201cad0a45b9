// Test support for the confinement unit and end-to-end tests: the line the
// seccomp filter prints when it is loaded.
#pragma once

#include <string>

namespace confine_test {

// The deny list as enable_seccomp reports it, in its order, with the newline.
inline const std::string BLOCKED_LINE =
    "seccomp: The following syscalls are blocked: execve lookup_dcookie pidfd_getfd ptrace "
    "process_vm_readv process_vm_writev delete_module finit_module init_module chroot fsconfig "
    "fsmount fsopen fspick mount move_mount open_tree pivot_root umount umount2 open_by_handle_at "
    "execveat pidfd_open pidfd_send_signal prctl setns unshare kexec_file_load kexec_load reboot "
    "name_to_handle_at clone clone3\n";

}  // namespace confine_test
