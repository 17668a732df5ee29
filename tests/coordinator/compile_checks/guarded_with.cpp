// Compiled (syntax only) by the CTest checks of tests/coordinator/CMakeLists.txt: the function given to
// Guarded::with must hand back a value, never a way into the guarded value. Case 0 must compile; every other case
// must fail with Guarded's own message.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/guarded.hpp"

using qm::coord::Guarded;
using qm::coord::LockRank;

int main() {
    Guarded<std::string> text{"text"};
    Guarded<std::vector<int>> numbers{"numbers"};
    Guarded<int, LockRank::Outer> outer{"outer"};
    Guarded<std::optional<int>, LockRank::Nested> inner{"inner"};
#if QM_CASE == 0
    // Values of their own: copies, results computed under the lock.
    const std::string copied = text.with([](std::string& s) { return s; });
    const std::size_t size = numbers.with([](const std::vector<int>& v) { return v.size(); });
    outer.with_nested(inner, [](int& o, std::optional<int>& i) { i = o; });
    return static_cast<int>(copied.size() + size);
#elif QM_CASE == 1
    // A reference into the value.
    std::string& leaked = text.with([](std::string& s) -> std::string& { return s; });
    return static_cast<int>(leaked.size());
#elif QM_CASE == 2
    // A pointer into the value.
    const int* leaked = numbers.with([](std::vector<int>& v) { return v.data(); });
    return leaked ? 1 : 0;
#elif QM_CASE == 3
    // A view of the value.
    std::string_view leaked = text.with([](const std::string& s) { return std::string_view(s); });
    return static_cast<int>(leaked.size());
#elif QM_CASE == 4
    // A reference out of the nested pair.
    int& leaked = outer.with_nested(inner, [](int& o, std::optional<int>&) -> int& { return o; });
    return leaked;
#endif
}
