/*
 * Turns SIGINT and SIGTERM into a note that working code polls: the handler stores the signal's
 * number in one atomic, which StopRequested and CheckStop read. The number itself is kept so that
 * EndOnStopSignals can raise the same signal again.
 */
#include "os/uStopSignal.h"

#include <atomic>
#include <csignal>

namespace {

// The signal noted, 0 for none; lock-free, so the handler may write it.
std::atomic<int> Noted{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void NoteSignal(int Signal)
{
    Noted.store(Signal, std::memory_order_relaxed);
}

} // namespace

EStopped::EStopped() : std::runtime_error("stopped by a signal") {}

void OnStopSignals(void (*Handler)(int))
{
    struct sigaction action {};
    action.sa_handler = Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void NoteStopSignals()
{
    // The handler has to be in place before the signals are unblocked: one already pending is
    // delivered right then and would otherwise end the process.
    OnStopSignals(NoteSignal);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &both, nullptr);
}

bool StopRequested()
{
    return Noted.load(std::memory_order_relaxed) != 0;
}

void CheckStop()
{
    if (StopRequested()) [[unlikely]]
        throw EStopped();
}

void EndOnStopSignals()
{
    // The default action comes back before the raise, or the signal would merely be noted again.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (const int signal = Noted.load(std::memory_order_relaxed))
        std::raise(signal);
}
