// A Unicorn call that must succeed: its error as an exception, named.
#pragma once

#include <unicorn/unicorn.h>

#include <stdexcept>
#include <string>

namespace sim {

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

}  // namespace sim
