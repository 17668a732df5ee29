#pragma once
// Asio access to the shared runtime, for the few translation units that write coroutines (asio::awaitable) or
// use timers and sockets. Heavy: include it only in .cpp files.
#include <utility>  // before asio on g++ 12 (std::exchange)

#include <boost/asio/io_context.hpp>

#include "framework/runtime.hpp"

namespace qm::framework {

boost::asio::io_context& io_context(AsyncRuntime& runtime);

}  // namespace qm::framework
