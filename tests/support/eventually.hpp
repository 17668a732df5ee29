#pragma once
// Waits (in real time, bounded) until a condition holds.
#include <chrono>
#include <functional>
#include <thread>  // for the files that include this one to pause between looks

namespace qm::testsupport {

// True as soon as `pred` holds; false when it still does not after `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qm::testsupport
