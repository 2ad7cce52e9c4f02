#pragma once
// A stop the user asks for with SIGINT or SIGTERM, for a program that does its work outside an
// event loop for long stretches (kora-klang loading a set): the signal is only noted, and the
// work looks at StopRequested between its steps, loads included, which end with EStopped.

#include <stdexcept>

// What a load that a stop ended raises: "stopped by a signal".
class EStopped : public std::runtime_error {
public:
    EStopped();
};

// From now on SIGINT and SIGTERM call Handler (restarting the calls they interrupt).
void OnStopSignals(void (*Handler)(int));

// From now on SIGINT and SIGTERM only note the stop. They are also unblocked, so that one sent
// while they were blocked (a launcher's signal mask is inherited) is noted now.
void NoteStopSignals();

// Whether a stop was noted. Safe from any thread.
bool StopRequested();

// Raises EStopped when a stop was noted.
void CheckStop();

// Back to the default: SIGINT and SIGTERM end the process at once, and one noted before ends it
// now. For runs that never look at StopRequested.
void EndOnStopSignals();
