// The small shell scripts built into the tool that name the Linux
// distribution and, on some distributions, assemble a kernel tree that the
// header package is then made from; and the hint that names the
// distribution's package for the kernel headers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keldra {

// Capacities of the texts the scripts hand back (each holds one character
// less, as a C buffer of that size would).
inline constexpr size_t kDetectionCapacity = 8096;
inline constexpr size_t kCopyAnswerCapacity = 8096;
inline constexpr size_t kScriptOutputCapacity = 25000;

// Script and output files are made from this mkstemp pattern.
inline constexpr const char* kScriptFilePattern = "/tmp/keldra-tesk-XXXXXX";
// A copy script's tree is a directory whose name starts with this.
inline constexpr const char* kAssembledTreePrefix = "/tmp/keldra-tesk.";

// The embedded scripts.
std::string_view distributionDetectScript();
std::string_view suseCopyScript();
std::string_view ubuntuCopyScript();
std::string_view emptyCopyScript();

// Runs the detection script and, for the distributions that have one, its
// copy script; a tree that the copy script assembled becomes kernelDir.
// Returns 0; a failure ends the process with status 1 (after removing the
// run's temporary files). Does nothing when noScripts is set.
int runDistributionScripts();

// Runs the copy script that the detection output names (the comparison is
// exact, newline included) and puts its output, cut to capacity - 1
// characters, into `answer`. Without a detection text nothing happens.
void handleOSSpecificScripts(std::optional<std::string_view> detection, std::string& answer,
                             size_t capacity);

// Writes `script` to a new file from kScriptFilePattern, runs it with the
// first shell among /bin/sh, /bin/bash and /bin/ash, and puts its standard
// output and standard error (at most 24999 characters, then cut to
// capacity - 1) into `output`. Returns 0 when the script was written and run,
// whatever its exit status, and 1 when it could not be written. Both files
// are removed afterwards, unless debug is set (then they stay for a look).
// Ends the process with status 1 when no shell is found.
int runScript(std::string_view script, std::string& output, size_t capacity);

// Writes `length` characters of `text` into the file `path` (created with
// mode 0600 or truncated; a symbolic link is refused). Returns 0 when
// written, 1 when the file cannot be opened or an argument is missing; a
// short write ends the process with status 1.
int exportScript(const char* path, const char* text, size_t length);

// Prints how to install the kernel headers on this distribution, or nothing
// when it is not one the tool knows. Ends the process with status 1 when
// the detection script cannot be run.
void printInstallHint();

// Removes the tree that a copy script assembled for this run, if any, and
// forgets it. Called once the header package is made; a run that ends in
// any other way removes it on exit.
void removeAssembledTree();

// The tree that a copy script assembled for this run, or none.
std::optional<std::string> assembledTree();

}  // namespace keldra
