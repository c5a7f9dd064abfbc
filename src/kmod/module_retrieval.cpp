#include "kmod/module_retrieval.h"

#include "core/console.h"

namespace keldra {

int retrieveKernelModule() {
    consolePrint("Kernel module retrieval is not available in this version of keldra-setup\n");
    return 1;
}

}  // namespace keldra
