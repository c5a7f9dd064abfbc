#include "core/setup_options.h"

namespace keldra {

// The one record of the process, built on first use; resetOptions assigns a fresh default record
// to it.
SetupOptions& options() {
    static SetupOptions record;
    return record;
}

void resetOptions() { options() = SetupOptions{}; }

std::string fixedField(std::string_view value, size_t limit) {
    // substr clamps, so a value shorter than limit is copied whole.
    return std::string(value.substr(0, limit));
}

}  // namespace keldra
