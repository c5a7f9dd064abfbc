// The program's name as the version banner prints it, set once at start-up.
#pragma once

namespace keldra {

// The name set by setProgramName, or the empty text before that.
const char* programName();
void setProgramName(const char* name);

}  // namespace keldra
