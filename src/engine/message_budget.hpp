// A bound on what a guest can make the engine print.
//
// libslirp reports some guest misbehaviour through the guest_error callback
// ("guest sent NDP RA, but shouldn't", a bad DHCPv6 packet) and some
// failures through GLib's log (g_critical "Failed to send packet" for every
// frame the frame descriptor refuses, g_warning for oversized DHCP
// options): each can be had once per guest frame. Those messages share one
// budget of MESSAGE_BUDGET lines per run; after it, one line says that
// further ones are not shown, and standard error grows no more whatever the
// guest does. Single-threaded: libslirp calls back on the loop's thread.
#pragma once

// libslirp messages shown per run.
constexpr int MESSAGE_BUDGET = 100;

// True while the budget lasts (and counts this message); when it has just
// run out, prints "libslirp: further messages are not shown\n" once.
bool libslirp_message_allowed();

// Routes GLib's log messages of libslirp's domain through the budget (the
// first ones print as GLib would print them). Debug and info messages,
// which GLib prints only on the user's request, and fatal ones, which end
// the process, are not counted.
void limit_libslirp_log();
