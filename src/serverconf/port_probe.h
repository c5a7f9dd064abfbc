// Whether some local socket already uses a port, from "/bin/netstat -anp".
#pragma once

namespace keldra {

// 1 = in use, 0 = free or undeterminable.
int portInUse(int port);

}  // namespace keldra
