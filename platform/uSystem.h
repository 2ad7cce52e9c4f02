#pragma once
// Operating-system services the program needs beyond the toolkit.

#include <string>

// The directory of the running executable, with a trailing "/". Sound sets name their wave
// files relative to it and Definitionen.ini lies in it.
std::string ExecutableDir();
