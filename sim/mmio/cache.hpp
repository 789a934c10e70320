// A model's cache inside the State a checkpoint copies whole: the copy takes
// none of it and starts from T's default, which must mean "work it out
// afresh" (QEMU's post_load recomputes such things; here a restore cannot
// forget to).  Assigning a T sets it as usual.
#pragma once

namespace sim {

template <class T>
struct Cache : T {
    Cache() = default;
    Cache(const Cache&) : T() {}
    Cache& operator=(const Cache&) {
        static_cast<T&>(*this) = T();
        return *this;
    }
    Cache& operator=(const T& value) {
        static_cast<T&>(*this) = value;
        return *this;
    }
    ~Cache() = default;
};

}  // namespace sim
