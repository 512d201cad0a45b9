// The descriptor limit raise and the reserve, in a child process whose
// limits are lowered so the table fills quickly.
#include "engine/descriptors.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// Runs fn in a child and returns its exit status (fn returns the status).
template <typename Fn>
int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Opens sockets until the table is full; returns them.
std::vector<int> fill_table()
{
    std::vector<int> fds;
    for (int i = 0; i < 4096; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    return fds;
}

TEST(Descriptors, SoftLimitIsRaisedToTheHardLimit)
{
    EXPECT_EQ(in_child([] {
                  struct rlimit lim = {64, 200};
                  if (setrlimit(RLIMIT_NOFILE, &lim) < 0)
                      return 1;
                  if (raise_descriptor_limit() != 200)
                      return 2;
                  getrlimit(RLIMIT_NOFILE, &lim);
                  if (lim.rlim_cur != 200 || lim.rlim_max != 200)
                      return 3;
                  // Already at the hard limit: nothing to do.
                  return raise_descriptor_limit() == 200 ? 0 : 4;
              }),
              0);
}

TEST(Descriptors, ReserveGivesItsSlotsToWhoeverNeedsThemWhenLetGo)
{
    EXPECT_EQ(in_child([] {
                  struct rlimit lim = {128, 128};
                  if (setrlimit(RLIMIT_NOFILE, &lim) < 0)
                      return 1;
                  descriptor_reserve reserve;
                  reserve.fill();
                  if (reserve.held() != DESCRIPTOR_RESERVE)
                      return 2;
                  // With room in the table nothing is lent.
                  reserve.lend(0);
                  if (reserve.held() != DESCRIPTOR_RESERVE)
                      return 8;
                  // Whoever fills the table now (libslirp's guest flows)
                  // leaves the reserve's slots alone.
                  std::vector<int> guest = fill_table();
                  if (socket(AF_INET, SOCK_DGRAM, 0) >= 0)
                      return 3;
                  // The finding that there was room holds for a while ...
                  reserve.lend(TABLE_PROBE_MS - 1);
                  if (reserve.held() != DESCRIPTOR_RESERVE)
                      return 9;
                  // ... then a probe finds the table full, and the reserve
                  // is lent down to the floor: that many slots become free.
                  reserve.lend(TABLE_PROBE_MS);
                  std::vector<int> forwards = fill_table();
                  if (static_cast<int>(forwards.size()) != DESCRIPTOR_RESERVE - CONTROL_RESERVE)
                      return 4;
                  // Filling again at a full table takes nothing, and is no error.
                  reserve.fill();
                  if (reserve.held() != CONTROL_RESERVE)
                      return 5;
                  reserve.release_to(0);
                  std::vector<int> control = fill_table();
                  if (static_cast<int>(control.size()) != CONTROL_RESERVE)
                      return 6;
                  // Slots freed elsewhere come back to the reserve first.
                  for (int fd : control)
                      close(fd);
                  for (int i = 0; i < 3; i++)
                      close(guest[i]);
                  reserve.fill();
                  return reserve.held() == CONTROL_RESERVE + 3 ? 0 : 7;
              }),
              0);
}

}  // namespace
