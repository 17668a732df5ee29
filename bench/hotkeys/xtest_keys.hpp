#pragma once
// Synthetic key events through XTEST, as xdotool sends them (kept out of the bench's main file: Xlib's macros).
#include <cstdint>
#include <memory>

namespace qm::bench {

class XTestKeys {
public:
    XTestKeys();
    ~XTestKeys();
    // Presses or releases the key of a virtual-key code and flushes.
    void send(std::uint32_t vk, bool down);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::bench
