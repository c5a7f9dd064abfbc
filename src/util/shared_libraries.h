// OpenSSL and c-ares are loaded when a program first calls one of their
// functions, not when it starts: most runs of the tool edit a settings file
// and never talk to the network, and mapping and binding those libraries
// would cost each of them more than the work itself.
//
// shared_libraries.cpp defines every OpenSSL and c-ares function the
// programs call, under the library's own name, as a stand-in that loads the
// library by its soname on first use and calls the real function. The
// programs link none of the three libraries; a call to a function without a
// stand-in fails to link, and its line is added there.
#pragma once

namespace keldra {

// Whether the program has loaded libcrypto, libssl or libcares so far.
bool cryptoLibraryLoaded();
bool tlsLibraryLoaded();
bool resolverLibraryLoaded();

}  // namespace keldra
