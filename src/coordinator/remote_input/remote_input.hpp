#pragma once
// The phone server's life over the Coordinator: restart requests and the start run (stop the old server, read
// the switch and port, the PIN, the certificate, bind, run), the PIN cache, the page language, the status the pages
// show, and the phone's side of the one dictation (begin, stop, cancel, audio, the insert switch).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/network_addresses.hpp"
#include "remote_server/server.hpp"

namespace qm::framework {
class AppHandle;
}

namespace qm::coord {

class Coordinator;

// What a process may change about the server (tests: fixed addresses, loopback binding, short limits).
struct RemoteInputSettings {
    platform::InterfaceAddressLister interfaces;  // none: the system's (QUILLMATE_LOCAL_IPS overrides)
    // The addresses to listen on; none: 127.0.0.1 and the private addresses (QUILLMATE_REMOTE_BIND, comma
    // separated, overrides).
    std::optional<std::vector<std::string>> bind_addresses;
    // The folder of the PIN and certificate files; none: the application data folder of the app.
    std::function<std::optional<std::filesystem::path>(const framework::AppHandle&)> data_dir;
    remote::ServerLimits limits;
};
void set_remote_input_settings(RemoteInputSettings settings);

// Advances the restart generation and starts a start run on the blocking pool; returns at once.
void restart_remote_input_server(Coordinator& c);
// The start run itself (blocks while it waits for the start lock and for the old server to stop).
void start_remote_input_server(Coordinator& c, std::uint64_t generation);
// Stops a running server without starting another (no event). For the program's end and tests.
void stop_remote_input_server(Coordinator& c);

// The private IPv4 addresses of the machine, ascending.
std::vector<std::string> list_local_ips();
// "https://<address>:<port>" for each of them that a running server serves (`served`: the addresses it listens on
// and names in its certificate); an address that came after the start is left out, as one that went.
std::vector<std::string> remote_input_urls(std::uint16_t port, const std::vector<std::string>& served);

// {running, port, pin, urls}.
nlohmann::ordered_json remote_input_status(Coordinator& c);
// A new PIN: cached, saved, and the server restarted with it. None when the random generator failed.
std::optional<std::string> regenerate_remote_pin(Coordinator& c);
// Takes one of "en", "ja", "ko", "zh-CN", "zh-TW"; anything else is ignored.
void set_remote_locale(Coordinator& c, const std::string& locale);

}  // namespace qm::coord
