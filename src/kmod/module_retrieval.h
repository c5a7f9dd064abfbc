// Obtaining a kernel module for the running kernel from the build service.
#pragma once

namespace keldra {

// 0 = a module was obtained (or the requested step done), non-zero = failure.
int retrieveKernelModule();

}  // namespace keldra
