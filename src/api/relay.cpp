// Relays for forwards across address families (see relay.hpp).
//
// TCP: each accepted connection gets a connection to the inner forward and
// two bounded buffers, one per direction. A side is read only while its
// buffer has room and written only while the buffer holds data, so a slow
// reader slows the writer down instead of growing memory. An end of file is
// passed on with shutdown(SHUT_WR) once its buffer has drained; the pair is
// closed when both directions have ended, or at once on an error. Inner
// connects are made one at a time (see start_next_connect).
//
// UDP: each client address gets a flow, a socket connected to the inner
// forward; replies on it go back to that client from the relay's socket.
// Flows idle for FLOW_IDLE_MS are closed, and at MAX_FLOWS the least
// recently used one makes room.
//
// Every socket is non-blocking; nothing here blocks the loop. Single thread.
#include "api/relay.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "plan/owned_fd.hpp"

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;      // per direction of a TCP connection
constexpr size_t MAX_CONNECTIONS = 256;        // per TCP relay; more are accepted and closed
constexpr int ACCEPTS_PER_TURN = 16;
constexpr size_t MAX_FLOWS = 256;              // per UDP relay
constexpr int64_t FLOW_IDLE_MS = 120 * 1000;
constexpr int DATAGRAMS_PER_TURN = 64;
constexpr size_t DATAGRAM_MAX = 65536;
// After the process ran out of descriptors, the listening socket stays
// readable; it is left alone for this long instead of spinning on it.
constexpr int64_t PAUSE_AFTER_EMFILE_MS = 100;

// A descriptor closed by its destructor; the hooks hear of its opening
// and, before the close, of its closing. errno is kept across the closing,
// so a failure seen just before it stays readable.
class hooked_fd {
  public:
    hooked_fd() = default;
    hooked_fd(int fd, const relay_fd_hooks *hooks) : fd_(fd), hooks_(hooks)
    {
        if (fd_.valid() && hooks_ && hooks_->opened)
            hooks_->opened(fd, hooks_->opaque);
    }
    ~hooked_fd() { reset(); }
    hooked_fd(hooked_fd &&other) noexcept = default;
    hooked_fd &operator=(hooked_fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::move(other.fd_);
            hooks_ = other.hooks_;
        }
        return *this;
    }
    int get() const { return fd_.get(); }
    void reset()
    {
        if (!fd_.valid())
            return;
        if (hooks_ && hooks_->closed) {
            int saved = errno;
            hooks_->closed(fd_.get(), hooks_->opaque);
            errno = saved;
        }
        fd_.reset();
    }

  private:
    owned_fd fd_;
    const relay_fd_hooks *hooks_ = nullptr;
};

// One direction of a TCP connection: bytes read from one side, waiting to
// be written to the other.
struct pipe_buffer {
    std::unique_ptr<char[]> data{new char[BUFFER_SIZE]};
    size_t start = 0;
    size_t end = 0;
    bool eof = false;       // the source side has ended
    bool shut = false;      // the end has been passed on
    bool empty() const { return start == end; }
    bool room() const { return end < BUFFER_SIZE; }
    bool done() const { return shut; }
};

struct tcp_pair {
    hooked_fd client;
    hooked_fd inner;
    bool connecting = true;     // the inner connect has not completed yet
                                // (inner is -1 until it has been started)
    pipe_buffer to_inner;       // client -> inner
    pipe_buffer to_client;      // inner -> client
    int client_idx = -1;
    int inner_idx = -1;
    bool broken = false;
};

struct udp_flow {
    struct sockaddr_storage client;
    socklen_t client_len;
    hooked_fd inner;
    int64_t last_ms;
    int idx = -1;
};

// Reads what fits from fd into b. Returns false on an error.
bool fill_from(int fd, pipe_buffer &b)
{
    if (b.eof || !b.room())
        return true;
    ssize_t n = read(fd, b.data.get() + b.end, BUFFER_SIZE - b.end);
    if (n > 0)
        b.end += static_cast<size_t>(n);
    else if (n == 0)
        b.eof = true;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return false;
    return true;
}

// Writes what b holds to fd, and passes an end on once drained. Returns
// false on an error.
bool drain_to(int fd, pipe_buffer &b)
{
    if (!b.empty()) {
        ssize_t n = send(fd, b.data.get() + b.start, b.end - b.start, MSG_NOSIGNAL);
            if (n > 0)
            b.start += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // Drained: the whole buffer is room again (asked for at the next fill).
        if (b.empty())
            b.start = b.end = 0;
    }
    if (b.empty() && b.eof && !b.shut) {
        shutdown(fd, SHUT_WR);
        b.shut = true;
    }
    return true;
}

int socket_for(int family, int type)
{
    return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

struct forward_relay {
    const relay_fd_hooks *hooks = nullptr;
    bool is_udp = false;
    hooked_fd sock;
    struct sockaddr_storage inner;
    socklen_t inner_len = 0;
    int sock_idx = -1;
    int64_t paused_until_ms = 0;
    std::vector<std::unique_ptr<tcp_pair>> pairs;
    std::vector<std::unique_ptr<udp_flow>> flows;
    std::unique_ptr<char[]> datagram{new char[DATAGRAM_MAX]};

    void accept_clients(int64_t now_ms);
    void start_next_connect(int64_t now_ms);
    void serve_pair(tcp_pair &p, int client_rev, int inner_rev);
    void receive_datagrams(int64_t now_ms);
    udp_flow *flow_for(const struct sockaddr_storage &from, socklen_t len, int64_t now_ms);
    void serve_flow(udp_flow &f, int64_t now_ms);
};

forward_relay *relay_open(bool is_udp, const struct sockaddr *host, socklen_t host_len, const struct sockaddr *inner,
                          socklen_t inner_len, const relay_fd_hooks *hooks)
{
    hooked_fd sock(socket_for(host->sa_family, is_udp ? SOCK_DGRAM : SOCK_STREAM), hooks);
    if (sock.get() < 0)
        return nullptr;
    int on = 1;
    // IPv6-only, as libslirp's own IPv6 forwards are; SO_REUSEADDR as
    // libslirp sets it, so a port is taken again at once after a removal.
    if ((host->sa_family == AF_INET6 && setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) ||
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(sock.get(), host, host_len) < 0 || (!is_udp && listen(sock.get(), SOMAXCONN) < 0)) {
        sock.reset();
        return nullptr;
    }
    forward_relay *r = new forward_relay;
    r->hooks = hooks;
    r->is_udp = is_udp;
    r->sock = std::move(sock);
    memcpy(&r->inner, inner, inner_len);
    r->inner_len = inner_len;
    return r;
}

void relay_close(forward_relay *r)
{
    delete r;
}

int relay_descriptors(const forward_relay *r)
{
    int n = 1 + static_cast<int>(r->flows.size());
    for (const auto &p : r->pairs)
        n += p->inner.get() >= 0 ? 2 : 1;
    return n;
}

void forward_relay::accept_clients(int64_t now_ms)
{
    for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
        hooked_fd client(accept4(sock.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC), hooks);
        if (client.get() < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                paused_until_ms = now_ms + PAUSE_AFTER_EMFILE_MS;
            return;
        }
        if (pairs.size() >= MAX_CONNECTIONS)
            continue;  // closed at once: the client sees a reset or an end
        auto p = std::make_unique<tcp_pair>();
        p->client = std::move(client);
        pairs.push_back(std::move(p));
    }
}

void forward_relay::start_next_connect(int64_t now_ms)
{
    // libslirp listens with a backlog of one and accepts one connection
    // per turn of the loop. Connecting many at once would overflow that
    // queue, and a dropped SYN is retried only after 1 s, 3 s, 7 s, ...
    // (a client gives up first), so one inner connect is in flight at a time.
    tcp_pair *next = nullptr;
    for (auto &p : pairs) {
        if (p->inner.get() >= 0 && p->connecting)
            return;
        if (!next && p->inner.get() < 0 && !p->broken)
            next = p.get();
    }
    if (!next)
        return;
    hooked_fd to(socket_for(inner.ss_family, SOCK_STREAM), hooks);
    if (to.get() < 0) {
        paused_until_ms = now_ms + PAUSE_AFTER_EMFILE_MS;
        return;
    }
    if (connect(to.get(), reinterpret_cast<struct sockaddr *>(&inner), inner_len) < 0 && errno != EINPROGRESS) {
        next->broken = true;
        return;
    }
    next->inner = std::move(to);
}

void forward_relay::serve_pair(tcp_pair &p, int client_rev, int inner_rev)
{
    if (p.connecting && (inner_rev & (SLIRP_POLL_OUT | SLIRP_POLL_ERR | SLIRP_POLL_HUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(p.inner.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
            p.broken = true;
            return;
        }
        p.connecting = false;
    }
    if (p.connecting)
        return;
    // Reading is tried on any event (an end or an error shows as one), so a
    // hang-up is seen through read's result.
    bool ok = true;
    if (client_rev)
        ok = ok && fill_from(p.client.get(), p.to_inner);
    if (inner_rev)
        ok = ok && fill_from(p.inner.get(), p.to_client);
    ok = ok && drain_to(p.inner.get(), p.to_inner) && drain_to(p.client.get(), p.to_client);
    if (!ok)
        p.broken = true;
}

udp_flow *forward_relay::flow_for(const struct sockaddr_storage &from, socklen_t len, int64_t now_ms)
{
    for (auto &f : flows) {
        if (f->client_len == len && memcmp(&f->client, &from, len) == 0)
            return f.get();
    }
    if (flows.size() >= MAX_FLOWS) {
        size_t oldest = 0;
        for (size_t i = 1; i < flows.size(); i++) {
            if (flows[i]->last_ms < flows[oldest]->last_ms)
                oldest = i;
        }
        flows.erase(flows.begin() + static_cast<long>(oldest));
    }
    hooked_fd to(socket_for(inner.ss_family, SOCK_DGRAM), hooks);
    if (to.get() < 0 || connect(to.get(), reinterpret_cast<struct sockaddr *>(&inner), inner_len) < 0)
        return nullptr;
    auto f = std::make_unique<udp_flow>();
    memcpy(&f->client, &from, len);
    f->client_len = len;
    f->inner = std::move(to);
    f->last_ms = now_ms;
    flows.push_back(std::move(f));
    return flows.back().get();
}

void forward_relay::receive_datagrams(int64_t now_ms)
{
    for (int i = 0; i < DATAGRAMS_PER_TURN; i++) {
        struct sockaddr_storage from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sock.get(), datagram.get(), DATAGRAM_MAX, 0, reinterpret_cast<struct sockaddr *>(&from),
                             &len);
        if (n < 0)
            return;
        udp_flow *f = flow_for(from, len, now_ms);
        if (!f)
            continue;
        f->last_ms = now_ms;
        // A datagram that does not fit the socket's buffer now is dropped,
        // as the network would drop it.
        send(f->inner.get(), datagram.get(), static_cast<size_t>(n), MSG_DONTWAIT);
    }
}

void forward_relay::serve_flow(udp_flow &f, int64_t now_ms)
{
    for (int i = 0; i < DATAGRAMS_PER_TURN; i++) {
        ssize_t n = recv(f.inner.get(), datagram.get(), DATAGRAM_MAX, MSG_DONTWAIT);
        if (n < 0)
            return;
        f.last_ms = now_ms;
        sendto(sock.get(), datagram.get(), static_cast<size_t>(n), MSG_DONTWAIT,
               reinterpret_cast<struct sockaddr *>(&f.client), f.client_len);
    }
}

void relay_fill(forward_relay *r, SlirpAddPollCb add, void *opaque, int64_t now_ms)
{
    r->sock_idx = now_ms >= r->paused_until_ms ? add(r->sock.get(), SLIRP_POLL_IN, opaque) : -1;
    if (r->is_udp) {
        for (size_t i = 0; i < r->flows.size();) {
            if (now_ms - r->flows[i]->last_ms > FLOW_IDLE_MS) {
                r->flows.erase(r->flows.begin() + static_cast<long>(i));
                continue;
            }
            r->flows[i]->idx = add(r->flows[i]->inner.get(), SLIRP_POLL_IN, opaque);
            i++;
        }
        return;
    }
    for (auto &p : r->pairs) {
        // A client still waiting for its turn to connect is not polled.
        if (p->inner.get() < 0)
            continue;
        int client_events = 0;
        int inner_events = 0;
        if (p->connecting) {
            inner_events = SLIRP_POLL_OUT;
        } else {
            if (!p->to_inner.eof && p->to_inner.room())
                client_events |= SLIRP_POLL_IN;
            if (!p->to_client.eof && p->to_client.room())
                inner_events |= SLIRP_POLL_IN;
            if (!p->to_inner.empty())
                inner_events |= SLIRP_POLL_OUT;
            if (!p->to_client.empty())
                client_events |= SLIRP_POLL_OUT;
        }
        // Errors and hang-ups are reported whatever is asked for.
        p->client_idx = add(p->client.get(), client_events | SLIRP_POLL_ERR | SLIRP_POLL_HUP, opaque);
        p->inner_idx = add(p->inner.get(), inner_events | SLIRP_POLL_ERR | SLIRP_POLL_HUP, opaque);
    }
}

void relay_serve(forward_relay *r, SlirpGetREventsCb get, void *opaque, int64_t now_ms)
{
    // What was accepted or created in this turn has no index yet: it is
    // served from the next fill on.
    size_t filled = r->is_udp ? r->flows.size() : r->pairs.size();
    if (r->is_udp) {
        for (size_t i = 0; i < filled; i++) {
            udp_flow &f = *r->flows[i];
            if (f.idx >= 0 && get(f.idx, opaque) != 0)
                r->serve_flow(f, now_ms);
        }
    } else {
        for (size_t i = 0; i < filled; i++) {
            tcp_pair &p = *r->pairs[i];
            if (p.client_idx < 0 || p.inner_idx < 0)
                continue;
            int client_rev = get(p.client_idx, opaque);
            int inner_rev = get(p.inner_idx, opaque);
            if (client_rev || inner_rev)
                r->serve_pair(p, client_rev, inner_rev);
        }
        for (size_t i = 0; i < r->pairs.size();) {
            tcp_pair &p = *r->pairs[i];
            if (p.broken || (p.to_inner.done() && p.to_client.done()))
                r->pairs.erase(r->pairs.begin() + static_cast<long>(i));
            else
                i++;
        }
    }
    if (r->sock_idx >= 0 && (get(r->sock_idx, opaque) & SLIRP_POLL_IN)) {
        if (r->is_udp)
            r->receive_datagrams(now_ms);
        else
            r->accept_clients(now_ms);
    }
    // Here rather than in the fill: the loop may lend its descriptor reserve
    // for the time of the serve, and the inner socket is one descriptor more.
    if (!r->is_udp)
        r->start_next_connect(now_ms);
    // Indices belong to one fill only.
    r->sock_idx = -1;
    for (auto &f : r->flows)
        f->idx = -1;
    for (auto &p : r->pairs)
        p->client_idx = p->inner_idx = -1;
}
