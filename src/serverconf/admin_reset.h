// New administrator credentials left in "conf/adminreset.properties" for the
// server to pick up.
#pragma once

#include <string>

namespace keldra {

// 0 = written, 1 = failure.
int resetAdminCredentials(const std::string& user, const std::string& pass);

}  // namespace keldra
