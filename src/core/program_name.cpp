/*
 * Holds the pointer given to setProgramName without copying its text, so that text must outlive
 * every reader.
 */
#include "core/program_name.h"

namespace keldra {
namespace {

const char* gProgramName = "";

}  // namespace

const char* programName() { return gProgramName; }

void setProgramName(const char* name) { gProgramName = name; }

}  // namespace keldra
