// See message_budget.hpp for which messages share the budget.
#include "engine/message_budget.hpp"

#include <glib.h>
#include <stdio.h>

namespace {

int shown = 0;

void budget_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
    // Debug and info lines print only when the user asks GLib for them
    // (G_MESSAGES_DEBUG), and the last words before a fatal end always.
    bool exempt = (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO | G_LOG_FLAG_FATAL)) != 0;
    if (exempt || libslirp_message_allowed())
        g_log_default_handler(domain, level, message, data);
}

}  // namespace

bool libslirp_message_allowed()
{
    if (shown > MESSAGE_BUDGET)
        return false;
    if (shown++ < MESSAGE_BUDGET)
        return true;
    fputs("libslirp: further messages are not shown\n", stderr);
    return false;
}

void limit_libslirp_log()
{
    g_log_set_handler("Slirp", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      budget_log_handler, nullptr);
}
