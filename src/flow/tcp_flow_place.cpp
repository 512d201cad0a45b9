// The TCP flow path, a guest's SYN of a connection no table holds: with
// several queues it is first placed (tcp_flows_config::place), and either
// connected here or given back for another queue's table, which the
// engine's route brings it to. See tcp_flows.hpp for the theory of
// operation.
//
// A SYN placed here as this queue's (TCP_SYN_OURS) names this queue in
// the owners' registry. The entry stays exactly as long as the connection
// it names: the connection's flag (placed) has close_flow remove it, and
// a SYN that opens nothing (a connect that fails at once, given back; or
// refused at the bound, with a reset) removes it at once.
#include <sys/socket.h>

#include "flow/tcp_flows_impl.hpp"

bool tcp_flows_impl::open_flow(const tcp_seg &s, int64_t now)
{
    sockaddr_storage ss;
    socklen_t sslen = 0;
    if (!map_remote(s.ends, &ss, &sslen))
        return false;
    flow_key k = flow_key_of(s.ends);
    tcp_syn_place where = cfg.place != nullptr ? cfg.place(k, cfg.opaque) : TCP_SYN_HERE;
    if (where == TCP_SYN_ELSEWHERE)
        return false;
    bool taken = connect_flow(s, ss, sslen, now);
    if (where == TCP_SYN_OURS && cfg.owners != nullptr) {
        auto it = table.find(k);
        if (it != table.end())
            slots[it->second]->placed = true;
        else
            cfg.owners->remove(k, cfg.queue);
    }
    return taken;
}
