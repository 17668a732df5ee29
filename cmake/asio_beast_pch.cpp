// The owner of the shared Boost.Asio/Beast precompiled header; it has no code of its own.
