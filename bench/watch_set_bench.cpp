// What libslirp's two poll callbacks cost per descriptor with thousands of
// descriptors open: one fill (engine_add_poll for every descriptor, as
// slirp_pollfds_fill calls it) and one pass of engine_get_revents over the
// fill's indices (as slirp_pollfds_poll calls it), over a watch set of real
// eventfds. The "walk" variants visit a record of libslirp's size before
// each call, newest first, the way libslirp's own pass goes through its
// sockets, so that the set's memory competes with libslirp's for the cache
// as it does in the engine. Single-threaded.
//
//   build/bench/watch_set_bench [--benchmark_filter=...]
//
// The figure to read is ns_per_call. The descriptor limit is raised as far
// as the hard limit allows; a size that does not fit is skipped.
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <slirp/libslirp.h>

#include "engine/slirp_instance.hpp"
#include "engine/watch_set.hpp"

namespace {

// Roughly one libslirp socket record: its link, its descriptor, its state
// and the index the fill stores, with the rest of the record as padding.
struct fake_socket {
    fake_socket *next;
    int fd;
    int state;
    int pollfds_idx;
    char rest[484];
};

// N eventfds in one watch set, with N records linked newest first, and one
// fill and wait done so that every registration exists.
struct fixture {
    watch_set ws;
    std::vector<int> fds;
    std::vector<fake_socket> records;
    fake_socket *head = nullptr;
    bool ok = false;

    explicit fixture(int n)
    {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rlim_t want = static_cast<rlim_t>(n) + 64;
        if (rl.rlim_cur < want) {
            rl.rlim_cur = rl.rlim_max < want ? rl.rlim_max : want;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (rl.rlim_cur < want || ws.open() < 0)
            return;
        records.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (fd < 0)
                return;
            fds.push_back(fd);
            fake_socket &s = records[static_cast<size_t>(i)];
            s.fd = fd;
            s.state = 1;
            s.pollfds_idx = -1;
            s.next = head;
            head = &s;
        }
        // One in a hundred is readable, so that the wait reports some.
        for (size_t i = 0; i < fds.size(); i += 100) {
            uint64_t one = 1;
            if (write(fds[i], &one, sizeof one) != sizeof one)
                return;
        }
        fill_walk();
        ok = ws.wait(0) >= 0;
    }
    ~fixture()
    {
        ws.close();
        for (int fd : fds)
            close(fd);
    }

    // One fill in libslirp's manner: through the list, one call per record.
    void fill_walk()
    {
        ws.begin_fill();
        for (fake_socket *s = head; s != nullptr; s = s->next)
            if (s->state == 1)
                s->pollfds_idx = engine_add_poll(s->fd, SLIRP_POLL_IN | SLIRP_POLL_HUP | SLIRP_POLL_ERR, &ws);
        ws.end_fill();
    }
};

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs one pass per iteration and reports the nanoseconds per call of the
// whole run; pass returns how many calls it made.
template <typename Pass> void measure(benchmark::State &state, Pass pass)
{
    size_t calls = 0;
    int64_t t0 = now_ns();
    for (auto _ : state)
        calls += pass();
    int64_t t1 = now_ns();
    state.counters["ns_per_call"] = calls == 0 ? 0.0 : static_cast<double>(t1 - t0) / static_cast<double>(calls);
}

// A fixture of state.range(0) descriptors, or null after marking the run
// skipped.
std::unique_ptr<fixture> make_fixture(benchmark::State &state)
{
    auto f = std::make_unique<fixture>(static_cast<int>(state.range(0)));
    if (!f->ok) {
        state.SkipWithError("descriptor limit");
        return nullptr;
    }
    return f;
}

// get_revents for every record the last fill asked for; returns the calls.
size_t revents_walk(fixture &f)
{
    int ready = 0;
    for (fake_socket *s = f.head; s != nullptr; s = s->next)
        if (s->pollfds_idx != -1)
            ready += engine_get_revents(s->pollfds_idx, &f.ws) != 0;
    benchmark::DoNotOptimize(ready);
    return f.fds.size();
}

// One fill over the descriptors alone, in the order of their numbers,
// newest first, leaving out the `skip` newest.
template <typename Fixture>
size_t numbered_fill(Fixture &f, size_t skip)
{
    f.ws.begin_fill();
    for (size_t i = f.fds.size() - skip; i-- > 0;)
        benchmark::DoNotOptimize(engine_add_poll(f.fds[i], SLIRP_POLL_IN | SLIRP_POLL_HUP | SLIRP_POLL_ERR, &f.ws));
    f.ws.end_fill();
    return f.fds.size();
}

// Fills over the descriptors alone, the same in every fill.
void BM_Fill(benchmark::State &state)
{
    auto f = make_fixture(state);
    if (f == nullptr)
        return;
    measure(state, [&] { return numbered_fill(*f, 0); });
}

// The walk through the records alone, with no call: what the walk variants
// spend besides the callbacks.
void BM_WalkOnly(benchmark::State &state)
{
    auto f = make_fixture(state);
    if (f == nullptr)
        return;
    measure(state, [&] {
        int n = 0;
        for (fake_socket *s = f->head; s != nullptr; s = s->next)
            if (s->state == 1)
                s->pollfds_idx = n++;
        benchmark::DoNotOptimize(n);
        return f->fds.size();
    });
}

// Fills through libslirp-sized records.
void BM_FillWalk(benchmark::State &state)
{
    auto f = make_fixture(state);
    if (f == nullptr)
        return;
    measure(state, [&] {
        f->fill_walk();
        return f->fds.size();
    });
}

// Fills in which every index has moved: each fill asks for one descriptor
// more or one fewer at the front than the one before, as when a socket is
// created or closed ahead of the others in libslirp's list.
void BM_FillShifted(benchmark::State &state)
{
    auto f = make_fixture(state);
    if (f == nullptr)
        return;
    bool first = false;
    measure(state, [&] {
        first = !first;
        return numbered_fill(*f, first ? 0 : 1);
    });
}

// get_revents through the records, after one wait.
void BM_ReventsWalk(benchmark::State &state)
{
    auto f = make_fixture(state);
    if (f == nullptr)
        return;
    measure(state, [&] { return revents_walk(*f); });
}

// A whole iteration's share: fill, wait, get_revents, through the records
// (per descriptor: one add, one get_revents and a share of the wait).
void BM_IterationWalk(benchmark::State &state)
{
    auto f = make_fixture(state);
    if (f == nullptr)
        return;
    measure(state, [&] {
        f->fill_walk();
        f->ws.wait(0);
        return revents_walk(*f);
    });
}

// 19,900: what fits under a hard descriptor limit of 20,000.
BENCHMARK(BM_Fill)->Arg(1000)->Arg(19900);
BENCHMARK(BM_FillShifted)->Arg(1000)->Arg(19900);
BENCHMARK(BM_WalkOnly)->Arg(1000)->Arg(19900);
BENCHMARK(BM_FillWalk)->Arg(1000)->Arg(19900);
BENCHMARK(BM_ReventsWalk)->Arg(1000)->Arg(19900);
BENCHMARK(BM_IterationWalk)->Arg(1000)->Arg(19900);

}  // namespace

BENCHMARK_MAIN();
