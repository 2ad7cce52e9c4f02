#pragma once
// Operating-system services the program needs beyond the toolkit.

#include <functional>
#include <string>

// The directory of the running executable, with a trailing "/". Definitionen.ini lies in it.
std::string ExecutableDir();

// The folder sound sets name their wave files relative to, with a trailing "/": KORA_BASE where
// it is set and not empty (a packaged user's own folder), else ExecutableDir().
std::string WaveBaseDir();

// Raises the calling thread's scheduling priority one step above normal (nice -1). Tries the
// direct call first and, where the system refuses it to an ordinary user, asks the desktop's
// RealtimeKit service over the system D-Bus. False when every way was refused. Blocks for at
// most a short D-Bus round trip.
bool RaiseThreadPriority();

// From now on SIGINT and SIGTERM run Handler on the main thread, from the event loop of the
// running QCoreApplication, instead of ending the process at once. Call once, on the main thread,
// after the application object exists.
void HandleTerminationSignals(std::function<void()> Handler);

// Drops Qt's notice that XDG_RUNTIME_DIR is not set (it then takes a folder of its own, as it
// should; a user started without a login session, by a service or over ssh, sees it on every
// start and can do nothing about it) and hands every other message on as before. Call once, on
// the main thread, before the application object exists.
void DropHarmlessQtNotices();

// The version of the programs, the project's one version number ("1.0").
const char* KoraVersion();
