// What the TCP and UDP halves of the flow path share; see flow_common.hpp.
#include "flow/flow_common.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

flow_key flow_key_of(const flow_endpoints &e)
{
    // Ports and addresses fill the key's 36 bytes with no padding, so its comparison and hash can
    // run over raw bytes. v6 is left out: the mapped prefix already keeps IPv4 addresses apart.
    flow_key k;
    memcpy(k.guest_addr, e.guest_addr, 16);
    memcpy(k.remote_addr, e.remote_addr, 16);
    k.guest_port = e.guest_port;
    k.remote_port = e.remote_port;
    return k;
}

bool flow_is_v4_mapped(const uint8_t *a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, 12) == 0;
}

int flow_guest_endpoint(const struct sockaddr *guest, socklen_t guest_len, flow_endpoints *out)
{
    if (guest->sa_family == AF_INET && guest_len >= sizeof(sockaddr_in)) {
        const auto *g = reinterpret_cast<const sockaddr_in *>(guest);
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        memcpy(out->guest_addr, mapped, 12);
        memcpy(out->guest_addr + 12, &g->sin_addr, 4);
        out->guest_port = ntohs(g->sin_port);
        out->v6 = false;
        return 0;
    }
    if (guest->sa_family == AF_INET6 && guest_len >= sizeof(sockaddr_in6)) {
        const auto *g = reinterpret_cast<const sockaddr_in6 *>(guest);
        memcpy(out->guest_addr, &g->sin6_addr, 16);
        out->guest_port = ntohs(g->sin6_port);
        out->v6 = true;
        return 0;
    }
    errno = EAFNOSUPPORT;
    return -1;
}

int flow_forward_socket(const struct sockaddr *host, socklen_t host_len, int type)
{
    int fd = socket(host->sa_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Both options have to be set before bind, which is where they take effect.
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (host->sa_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, host, host_len) < 0 || (type == SOCK_STREAM && listen(fd, SOMAXCONN) < 0)) {
        // close may overwrite errno, so the cause of the failure is kept across it.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int flow_epoll::open(int shared, flow_path_index p, void (*hook)(int, void *), void *hook_opaque)
{
    path = p;
    created = hook;
    opaque = hook_opaque;
    own = shared < 0;
    fd = own ? epoll_create1(EPOLL_CLOEXEC) : shared;
    return fd < 0 ? -1 : 0;
}

void flow_epoll::close()
{
    if (own && fd >= 0)
        ::close(fd);
    fd = -1;
}

int flow_listen(std::vector<flow_listener> &listeners, const flow_epoll &ep, const struct sockaddr *host,
                socklen_t host_len, const struct sockaddr *guest, socklen_t guest_len, int type)
{
    flow_listener l;
    if (flow_guest_endpoint(guest, guest_len, &l.guest) < 0)
        return -1;
    int fd = flow_forward_socket(host, host_len, type);
    if (fd < 0)
        return -1;
    ep.note_created(fd);
    size_t h = 0;
    while (h < listeners.size() && listeners[h].fd >= 0)
        h++;
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u64 = flow_owner_tag(ep.path) | FLOW_LISTENER_TAG | h;
    if (epoll_ctl(ep.fd, EPOLL_CTL_ADD, fd, &e) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    l.fd = fd;
    if (h == listeners.size())
        listeners.push_back(l);
    else
        listeners[h] = l;
    return static_cast<int>(h + 1);
}

void flow_lower_timeout(int64_t deadline_ms, int64_t now_ms, uint32_t *timeout_ms)
{
    if (deadline_ms < 0)
        return;
    int64_t wait = deadline_ms > now_ms ? deadline_ms - now_ms : 0;
    // Compared in 64 bits, so UINT32_MAX counts as the longest wait and the narrowing cast cannot
    // lose bits. Deadline 1500 at 1200 lowers a timeout of 1000 to 300.
    if (wait < static_cast<int64_t>(*timeout_ms))
        *timeout_ms = static_cast<uint32_t>(wait);
}

size_t flow_descriptor_budget()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX / 2;
    return flow_budget_of(static_cast<size_t>(rl.rlim_cur));
}

void flow_registry::add(const flow_key &k)
{
    std::lock_guard<std::mutex> l(m_);
    keys_.insert(k);
}

void flow_registry::remove(const flow_key &k)
{
    std::lock_guard<std::mutex> l(m_);
    keys_.erase(k);
}

bool flow_registry::contains(const flow_key &k) const
{
    std::lock_guard<std::mutex> l(m_);
    return keys_.count(k) != 0;
}

void flow_owners::set(const flow_key &k, uint32_t queue)
{
    std::lock_guard<std::mutex> l(m_);
    owners_[k] = queue;
}

uint32_t flow_owners::claim(const flow_key &k, uint32_t queue)
{
    std::lock_guard<std::mutex> l(m_);
    auto it = owners_.find(k);
    if (it != owners_.end())
        return it->second;
    if (queue != FLOW_OWNER_NONE)
        owners_.emplace(k, queue);
    return queue;
}

void flow_owners::remove(const flow_key &k, uint32_t queue)
{
    std::lock_guard<std::mutex> l(m_);
    auto it = owners_.find(k);
    if (it != owners_.end() && it->second == queue)
        owners_.erase(it);
}

uint32_t flow_owners::owner_of(const flow_key &k) const
{
    std::lock_guard<std::mutex> l(m_);
    auto it = owners_.find(k);
    return it != owners_.end() ? it->second : FLOW_OWNER_NONE;
}

size_t flow_owners::size() const
{
    std::lock_guard<std::mutex> l(m_);
    return owners_.size();
}
