#pragma once
// Non-copyable base for objects with identity (roots, wires, sinks, pools).

namespace tavc {

class nocopy_t {
public:
    nocopy_t() = default;
    nocopy_t(const nocopy_t&) = delete;
    nocopy_t& operator=(const nocopy_t&) = delete;

protected:
    ~nocopy_t() = default;
};

} // namespace tavc
