// Obtaining a kernel module for the running kernel from the build service:
// the connection test, the ready-made module, and the conversation that
// follows a build through the service's pages to the module.
#pragma once

#include <string>

namespace keldra {

// How a retrieval ended, for the entry: whether it succeeded, and whether
// the run ends here (as after the connection test or a ready-made module)
// instead of going on with the operations that follow.
struct RetrievalOutcome {
    bool succeeded = false;
    bool endsRun = false;
};

// Runs the retrieval that the options ask for.
RetrievalOutcome retrieveKernelModule();

// The status code of the service's reply to "/index.php"; 0 when it could
// not be reached.
int testServiceConnection();

// Follows the service's forwards and status pages from `reply` (the reply
// to an upload) until a final page arrives. Returns 1 when it ended with the
// module installed, 0 otherwise.
int followBuildConversation(std::string reply);

}  // namespace keldra
