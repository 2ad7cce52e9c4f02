/*
 * Asks the PulseAudio server for its sinks and blocks the calling thread until the list is
 * complete, fails or runs out of time. PulseSinks runs a private main loop; its dispatch calls
 * OnState, which requests the listing once the context is ready, and OnSink then collects the
 * entries. Both callbacks report through one TQuery on the caller's stack, so no locking is
 * needed.
 */
#include "audio/backends/uPulseSinks.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <memory>

namespace audio {

namespace {

struct TQuery {
    std::vector<TPulseSink> Sinks;
    bool Over = false;
    bool Whole = false; // the listing came to its end: a listing cut short could name the wrong sink
};

void OnSink(pa_context*, const pa_sink_info* Info, int Last, void* User)
{
    auto* query = static_cast<TQuery*>(User);
    // Info describes a sink only while Last is 0; a positive Last ends the list, a negative one
    // reports an error.
    if (Last != 0) {
        query->Over = true;
        query->Whole = Last > 0;
        return;
    }
    query->Sinks.push_back({Info->name ? Info->name : "", Info->description ? Info->description : ""});
}

void OnState(pa_context* Context, void* User)
{
    auto* query = static_cast<TQuery*>(User);
    switch (pa_context_get_state(Context)) {
    case PA_CONTEXT_READY:
        // Dropping the reference does not cancel the request: OnSink is still called from later
        // dispatches.
        if (pa_operation* listing = pa_context_get_sink_info_list(Context, &OnSink, query))
            pa_operation_unref(listing);
        else
            query->Over = true;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        query->Over = true;
        break;
    default:
        break;
    }
}

} // namespace

std::vector<TPulseSink> PulseSinks(std::chrono::milliseconds Timeout)
{
    // Declared before the context so that it is freed after it, as the context works through this
    // loop's API.
    const std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), &pa_mainloop_free);
    if (!loop)
        return {};
    const std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "kora-klangerzeuger"), &pa_context_unref);
    if (!context)
        return {};
    TQuery query;
    pa_context_set_state_callback(context.get(), &OnState, &query);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return {};
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (!query.Over) {
        // The wait shrinks each round, so frequent events cannot stretch the total: 300 ms into a
        // 1000 ms timeout, the poll gets at most 700000 microseconds.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || pa_mainloop_prepare(loop.get(), int(left.count())) < 0 ||
            pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0)
            break;
    }
    // Disconnecting changes the state too; OnState is detached first, and query is destroyed
    // before the context.
    pa_context_set_state_callback(context.get(), nullptr, nullptr);
    pa_context_disconnect(context.get());
    return query.Whole ? query.Sinks : std::vector<TPulseSink>{};
}

} // namespace audio
