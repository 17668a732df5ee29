// An owner's folder that keeps state outside its owner, for the layer check's own test.
namespace qm::remote {

namespace {
std::mutex g_settings_mutex;
std::vector<std::string> g_trusted{"127.0.0.1"};
const std::array<int, 2> kPorts{8080, 8081};
constexpr std::string_view kName = "phone";
}  // namespace

struct PhoneSettings {
    int port = 0;
    void set_port(int p) { port = p; }
    static constexpr int kDefaultPort = 8080;
    static std::atomic<int> starts;
};

void set_phone_settings(PhoneSettings settings) {
    std::lock_guard lock(g_settings_mutex);
    (void)settings;
}

void set_port_of(PhoneSettings& settings, int port) { settings.port = port; }

bool start_once(const std::string& pin) {
    static std::mutex start_lock;
    static constexpr int kTries = 3;
    static const std::string kPrefix = "pin:";
    std::lock_guard lock(start_lock);
    auto check = [&](int n) {
        static int calls = 0;
        return n + calls < kTries;
    };
    return check(static_cast<int>(pin.size()));
}

}  // namespace qm::remote
