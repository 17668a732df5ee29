// The X11 back end of the global keyboard input (see keyboard_input.hpp).
// Before Xlib, whose macro `Status` would otherwise rename the alias of core.
#include "core/error.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <condition_variable>

#include <fmt/format.h>

#include "platform/keyboard_input.hpp"
#include "platform/x11_errors.hpp"
#include "platform/x11_grabs.hpp"

namespace qm::platform {

namespace {

constexpr unsigned long kXF86AudioPlay = 0x1008FF14;

struct KeysymVk {
    unsigned long keysym;
    std::uint32_t vk;
};

constexpr KeysymVk kKeysyms[] = {
    {XK_Shift_L, vk::LShift},       {XK_Shift_R, vk::RShift},         {XK_Control_L, vk::LControl},
    {XK_Control_R, vk::RControl},   {XK_Alt_L, vk::LMenu},            {XK_Alt_R, vk::RMenu},
    {XK_ISO_Level3_Shift, vk::RMenu}, {XK_Super_L, vk::LWin},         {XK_Super_R, vk::RWin},
    {XK_Escape, vk::Escape},        {XK_BackSpace, vk::Backspace},    {XK_Tab, vk::Tab},
    {XK_Return, vk::Enter},         {XK_space, vk::Space},            {XK_Prior, vk::PageUp},
    {XK_Next, vk::PageDown},        {XK_End, vk::End},                {XK_Home, vk::Home},
    {XK_Left, vk::Left},            {XK_Up, vk::Up},                  {XK_Right, vk::Right},
    {XK_Down, vk::Down},            {XK_Insert, vk::Insert},          {XK_Delete, vk::Delete},
    {XK_semicolon, vk::Oem1},       {XK_equal, vk::OemPlus},          {XK_comma, vk::OemComma},
    {XK_minus, vk::OemMinus},       {XK_period, vk::OemPeriod},       {XK_slash, vk::Oem2},
    {XK_grave, vk::Oem3},           {XK_bracketleft, vk::Oem4},       {XK_backslash, vk::Oem5},
    {XK_bracketright, vk::Oem6},    {XK_apostrophe, vk::Oem7},        {kXF86AudioPlay, vk::MediaPlayPause},
};

std::uint32_t vk_of_keysym(unsigned long sym) {
    if (sym >= XK_a && sym <= XK_z) return vk::KeyA + static_cast<std::uint32_t>(sym - XK_a);
    if (sym >= XK_A && sym <= XK_Z) return vk::KeyA + static_cast<std::uint32_t>(sym - XK_A);
    if (sym >= XK_0 && sym <= XK_9) return vk::Digit0 + static_cast<std::uint32_t>(sym - XK_0);
    if (sym >= XK_F1 && sym <= XK_F12) return vk::F1 + static_cast<std::uint32_t>(sym - XK_F1);
    for (const auto& k : kKeysyms)
        if (k.keysym == sym) return k.vk;
    return 0;
}

std::vector<unsigned long> keysyms_of_vk(std::uint32_t key) {
    if (key >= vk::KeyA && key < vk::KeyA + 26) return {XK_a + (key - vk::KeyA)};
    if (key >= vk::Digit0 && key < vk::Digit0 + 10) return {XK_0 + (key - vk::Digit0)};
    if (key >= vk::F1 && key < vk::F1 + 12) return {XK_F1 + (key - vk::F1)};
    std::vector<unsigned long> out;
    for (const auto& k : kKeysyms)
        if (k.vk == key) out.push_back(k.keysym);
    return out;
}

std::vector<int> keycodes_of_vk(Display* dpy, std::uint32_t key) {
    std::vector<int> out;
    for (auto sym : keysyms_of_vk(key)) {
        KeyCode kc = XKeysymToKeycode(dpy, sym);
        if (kc != 0 && std::ranges::find(out, kc) == out.end()) out.push_back(kc);
    }
    return out;
}

// The first keysym of each keycode, read from the server at start and again when the keyboard mapping changes.
// Naming a key never needs a round trip then: one made on a connection that broke meanwhile would leave the
// library without a keyboard map to read.
class KeyTable {
public:
    void load(Display* dpy) {
        int min_kc = 0, max_kc = 0;
        XDisplayKeycodes(dpy, &min_kc, &max_kc);
        const int count = max_kc - min_kc + 1;
        if (count <= 0) return;
        int per_keycode = 0;
        KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_kc), count, &per_keycode);
        if (syms == nullptr) return;  // a broken connection keeps the table it had
        if (per_keycode > 0) {
            std::vector<KeySym> first(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) first[static_cast<std::size_t>(i)] = syms[i * per_keycode];
            min_ = min_kc;
            first_ = std::move(first);
        }
        XFree(syms);
    }
    KeySym first(int keycode) const {
        if (keycode < min_ || keycode - min_ >= static_cast<int>(first_.size())) return NoSymbol;
        return first_[static_cast<std::size_t>(keycode - min_)];
    }
    std::uint32_t vk(int keycode) const { return vk_of_keysym(first(keycode)); }
    std::string name(int keycode) const {
        const char* text = XKeysymToString(first(keycode));
        return text != nullptr ? std::string(text) : fmt::format("keycode {}", keycode);
    }

private:
    int min_ = 0;
    std::vector<KeySym> first_;
};

constexpr std::string_view kDisplayGone = "与 X 显示的连接已断开";

TextResult<Display*> open_display() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland != nullptr && *wayland != '\0')
            return std::unexpected(std::string("Wayland 会话中没有 XWayland，无法监听全局按键"));
        return std::unexpected(std::string("未设置 DISPLAY，没有可用的 X 显示"));
    }
    Display* dpy = open_watched_display(name);
    if (dpy == nullptr) return std::unexpected(fmt::format("无法打开 X 显示 {}", name));
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) {
        close_watched_display(dpy);
        return std::unexpected(std::string("X 服务器不支持 XInput2 扩展"));
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success) {
        close_watched_display(dpy);
        return std::unexpected(std::string("X 服务器的 XInput 版本低于 2.2"));
    }
    return dpy;
}

int xi_opcode(Display* dpy) {
    int opcode = 0, event = 0, error = 0;
    XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error);
    return opcode;
}

// The lock-modifier variants a grab must cover so that Caps Lock and Num Lock do not defeat it.
constexpr std::array<unsigned, 4> kLockVariants = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};

// A self-pipe that wakes a poll loop.
struct WakePipe {
    int fds[2] = {-1, -1};
    WakePipe() {
        if (pipe2(fds, O_CLOEXEC) == 0) {
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            fcntl(fds[1], F_SETFL, O_NONBLOCK);
        }
    }
    ~WakePipe() {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void wake() const {
        char c = 1;
        [[maybe_unused]] auto n = write(fds[1], &c, 1);
    }
    void drain() const {
        char buf[64];
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
    }
};

// ---------------------------------------------------------------------------------------------------------------
// The hook

class X11Hook final : public KeyboardHook {
public:
    ~X11Hook() override { uninstall(); }

    TextStatus install(KeyHookProc proc) override {
        auto dpy = open_display();
        if (!dpy) return std::unexpected(dpy.error());
        dpy_ = *dpy;
        opcode_ = xi_opcode(dpy_);
        root_ = DefaultRootWindow(dpy_);
        proc_ = std::move(proc);
        find_xtest_devices();
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        clear_x_error(dpy_);
        XISelectEvents(dpy_, root_, &mask, 1);
        XSync(dpy_, False);
        if (auto e = take_x_error(dpy_)) {
            close_watched_display(dpy_);
            dpy_ = nullptr;
            return std::unexpected(fmt::format("XInput2 原始按键事件订阅失败: {}", *e));
        }
        keys_.load(dpy_);
        apply_claims();
        release_id_ = register_own_grab([this] { return release_grab(); });
        return {};
    }

    LoopEnd run_loop() override {
        if (dpy_ == nullptr) return LoopEnd::Failed;
        for (;;) {
            apply_claims();
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                // Events still queued when the connection broke are dropped: reading them would ask the lost
                // server for its keyboard map.
                if (x_connection_lost(dpy_)) break;
                handle(ev);
            }
            if (x_connection_lost(dpy_)) return LoopEnd::Failed;
            if (quit_.exchange(false)) return LoopEnd::Quit;
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_.fds[0], POLLIN, 0}};
            int n = poll(fds, 2, -1);
            if (n < 0 && errno != EINTR) return LoopEnd::Failed;
            if (fds[0].revents & POLLNVAL) return LoopEnd::Failed;
            // A hang-up is read by XPending above, which marks the connection lost.
            if (fds[1].revents & POLLIN) wake_.drain();
        }
    }

    void uninstall() override {
        if (dpy_ == nullptr) return;
        if (release_id_ != 0) unregister_own_grab(release_id_);
        release_id_ = 0;
        if (!x_connection_lost(dpy_)) ungrab_all();
        close_watched_display(dpy_);
        dpy_ = nullptr;
    }

    TextStatus post_quit() override {
        quit_ = true;
        wake_.wake();
        return {};
    }

    void claim_keys(std::vector<std::uint32_t> vks) override {
        {
            std::lock_guard lock(claim_mutex_);
            wanted_ = std::move(vks);
            claims_dirty_ = true;
        }
        wake_.wake();
    }

    std::optional<std::string> apply_claims_now() override {
        apply_claims();
        std::lock_guard lock(claim_mutex_);
        return claim_failure_;
    }

    void set_claim_listener(std::function<void(const std::optional<std::string>&)> listener) override {
        std::lock_guard lock(claim_mutex_);
        claim_listener_ = std::move(listener);
    }

private:
    void find_xtest_devices() {
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") != nullptr)
                xtest_devices_.insert(info[i].deviceid);
        }
        XIFreeDeviceInfo(info);
    }

    void ungrab_all() {
        std::lock_guard lock(grab_mutex_);
        for (int kc : grabbed_) {
            XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
            XIUngrabKeycode(dpy_, XIAllMasterDevices, kc, root_, 1, &any);
        }
        grabbed_.clear();
        XSync(dpy_, False);
    }

    // Called by the key injector's thread: gives up the grab that a swallowed key-down made active, so that the
    // keys the program types reach the focused window. The key-up that follows then reaches the procedure through
    // the raw events.
    OwnGrabRelease release_grab() {
        OwnGrabRelease out;
        std::lock_guard lock(grab_mutex_);
        if (dpy_ == nullptr || x_connection_lost(dpy_)) return out;
        out.keycodes.assign(grabbed_.begin(), grabbed_.end());
        if (!swallowing_.empty() && grab_device_ >= 0) {
            XIUngrabDevice(dpy_, grab_device_, CurrentTime);
            XSync(dpy_, False);
            swallowing_.clear();
            wake_.wake();  // events XSync read into the queue are handled by the loop
        }
        return out;
    }

    // Grabs, on this thread, the keys last asked for, and reports the keys another client holds.
    void apply_claims() {
        std::vector<std::uint32_t> wanted;
        {
            std::lock_guard lock(claim_mutex_);
            if (!claims_dirty_) return;
            claims_dirty_ = false;
            wanted = wanted_;
        }
        std::set<int> codes;
        for (auto key : wanted)
            for (int kc : keycodes_of_vk(dpy_, key)) codes.insert(kc);
        std::vector<std::string> refused;
        {
            std::lock_guard lock(grab_mutex_);
            for (int kc : std::set<int>(grabbed_)) {
                if (codes.contains(kc)) continue;
                XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
                XIUngrabKeycode(dpy_, XIAllMasterDevices, kc, root_, 1, &any);
                grabbed_.erase(kc);
                swallowing_.erase(kc);
            }
            for (int kc : codes) {
                if (grabbed_.contains(kc)) continue;
                unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
                XISetMask(bits, XI_KeyPress);
                XISetMask(bits, XI_KeyRelease);
                XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
                XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
                // A core grab of another client on the key takes its presses first without the server refusing
                // ours: a core grab of our own, released at once, finds it.
                clear_x_error(dpy_);
                XGrabKey(dpy_, kc, AnyModifier, root_, False, GrabModeAsync, GrabModeAsync);
                XSync(dpy_, False);
                auto error = take_x_error(dpy_);
                XUngrabKey(dpy_, kc, AnyModifier, root_);
                XSync(dpy_, False);
                take_x_error(dpy_);
                int failed = 0;
                if (!error) {
                    failed = XIGrabKeycode(dpy_, XIAllMasterDevices, kc, root_, XIGrabModeSync, XIGrabModeAsync,
                                           False, &mask, 1, &any);
                    XSync(dpy_, False);
                    error = take_x_error(dpy_);
                }
                if (failed > 0 || error) {
                    // The server answers a refused modifier combination in the modifier's status.
                    std::string why = (error || any.status == BadAccess || any.status == XIAlreadyGrabbed)
                                          ? std::string("已被其他程序抢占")
                                      : any.status == GrabFrozen ? std::string("键盘被冻结")
                                                                 : fmt::format("状态 {}", any.status);
                    refused.push_back(fmt::format("{}（{}）", keys_.name(kc), why));
                    continue;
                }
                grabbed_.insert(kc);
            }
        }
        std::optional<std::string> failure;
        if (!refused.empty()) {
            std::string list;
            for (const auto& r : refused) list += (list.empty() ? "" : "、") + r;
            failure = fmt::format("无法独占全局按键 {}", list);
        }
        std::function<void(const std::optional<std::string>&)> listener;
        {
            std::lock_guard lock(claim_mutex_);
            claim_failure_ = failure;
            listener = claim_listener_;
        }
        if (listener) listener(failure);
    }

    void handle(XEvent& ev) {
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            if (ev.xmapping.request == MappingKeyboard) keys_.load(dpy_);
            return;
        }
        if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) return;
        if (!XGetEventData(dpy_, &ev.xcookie)) return;
        switch (ev.xcookie.evtype) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease: {
                auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                int kc = raw->detail;
                bool down = ev.xcookie.evtype == XI_RawKeyPress;
                bool through_grab;
                {
                    std::lock_guard lock(grab_mutex_);
                    // A claimed key reaches the procedure through its grab, except a key-up whose key-down was
                    // passed on (the grab then no longer holds the key) or whose grab was given up.
                    through_grab = grabbed_.contains(kc) && (down || swallowing_.contains(kc));
                }
                if (through_grab) break;
                KeyEvent e{keys_.vk(kc), down, false, xtest_devices_.contains(raw->sourceid)};
                if (e.vk != 0) proc_(e);
                break;
            }
            case XI_KeyPress:
            case XI_KeyRelease: {
                auto* dev = static_cast<XIDeviceEvent*>(ev.xcookie.data);
                int kc = dev->detail;
                bool down = ev.xcookie.evtype == XI_KeyPress;
                bool claimed;
                {
                    std::lock_guard lock(grab_mutex_);
                    claimed = grabbed_.contains(kc);
                    // A key-up of a grab that was given up already went to the procedure as a raw event.
                    if (!down && !swallowing_.contains(kc)) claimed = false;
                }
                KeyEvent e{keys_.vk(kc), down, false, xtest_devices_.contains(dev->sourceid)};
                KeyVerdict verdict = (e.vk != 0 && claimed) ? proc_(e) : KeyVerdict::Pass;
                std::lock_guard lock(grab_mutex_);
                if (down) {
                    if (verdict == KeyVerdict::Swallow) {
                        swallowing_.insert(kc);
                        grab_device_ = dev->deviceid;
                    } else {
                        swallowing_.erase(kc);
                    }
                    XIAllowEvents(dpy_, dev->deviceid,
                                  verdict == KeyVerdict::Swallow ? XIAsyncDevice : XIReplayDevice, dev->time);
                    XFlush(dpy_);
                } else {
                    swallowing_.erase(kc);
                }
                break;
            }
            default: break;
        }
        XFreeEventData(dpy_, &ev.xcookie);
    }

    Display* dpy_ = nullptr;
    int opcode_ = 0;
    KeyTable keys_;
    Window root_ = 0;
    KeyHookProc proc_;
    std::set<int> xtest_devices_;
    std::mutex grab_mutex_;     // grabbed_, swallowing_ and grab_device_ (the injector's thread reads them too)
    std::set<int> grabbed_;
    std::set<int> swallowing_;  // claimed keys whose key-down was swallowed (their grab is active)
    int grab_device_ = -1;
    std::uint64_t release_id_ = 0;
    std::atomic<bool> quit_{false};
    WakePipe wake_;
    std::mutex claim_mutex_;
    std::vector<std::uint32_t> wanted_;
    bool claims_dirty_ = false;
    std::optional<std::string> claim_failure_;
    std::function<void(const std::optional<std::string>&)> claim_listener_;
};

// ---------------------------------------------------------------------------------------------------------------
// Registered hotkeys

class X11Manager final : public HotkeyManager {
public:
    explicit X11Manager(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy_, True, &supported);
        XSelectInput(dpy_, root_, KeyPressMask | KeyReleaseMask);
        XSync(dpy_, False);
        release_id_ = register_own_grab([this] { return release_grab(); });
    }
    ~X11Manager() override {
        unregister_own_grab(release_id_);
        close();
        std::lock_guard lock(x_mutex_);
        close_watched_display(dpy_);
    }

    TextStatus register_combination(const KeyCombination& c) override {
        std::lock_guard lock(x_mutex_);
        if (x_connection_lost(dpy_)) return std::unexpected(std::string(kDisplayGone));
        auto codes = keycodes_of_vk(dpy_, c.vk);
        if (codes.empty()) return std::unexpected(fmt::format("当前键盘布局没有这个键 (vk 0x{:02X})", c.vk));
        unsigned mask = modmask(c.modifiers);
        clear_x_error(dpy_);
        for (int kc : codes)
            for (unsigned lock_bits : kLockVariants)
                XGrabKey(dpy_, kc, mask | lock_bits, root_, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy_, False);
        if (x_connection_lost(dpy_)) {
            // Met here first: the reader of the events is told, and nothing more is asked of the connection.
            wake_.wake();
            return std::unexpected(std::string(kDisplayGone));
        }
        if (auto e = take_x_error(dpy_)) {
            for (int kc : codes)
                for (unsigned lock_bits : kLockVariants) XUngrabKey(dpy_, kc, mask | lock_bits, root_);
            XSync(dpy_, False);
            take_x_error(dpy_);
            return std::unexpected(fmt::format("该组合键已被其他程序占用: {}", *e));
        }
        for (int kc : codes) combos_[{kc, mask}] = c.id;
        return {};
    }

    TextStatus unregister_combination(const KeyCombination& c) override {
        std::lock_guard lock(x_mutex_);
        unsigned mask = modmask(c.modifiers);
        if (x_connection_lost(dpy_)) {
            // The grabs went with the display.
            std::erase_if(combos_, [&](const auto& entry) { return entry.second == c.id && entry.first.second == mask; });
            return {};
        }
        bool found = false;
        for (int kc : keycodes_of_vk(dpy_, c.vk)) {
            if (combos_.erase({kc, mask}) == 0) continue;
            found = true;
            for (unsigned lock_bits : kLockVariants) XUngrabKey(dpy_, kc, mask | lock_bits, root_);
        }
        XSync(dpy_, False);
        if (auto e = take_x_error(dpy_)) return std::unexpected(*e);
        if (!found) return std::unexpected(std::string("该组合键没有注册"));
        return {};
    }

    std::optional<HotkeyEvent> next_event() override {
        for (;;) {
            {
                std::lock_guard lock(x_mutex_);
                if (closed_) return std::nullopt;
                // Once a call on the connection (this one's or a registration's) met the loss, Xlib's own lock
                // may wait for good: the connection is not touched again.
                while (!x_connection_lost(dpy_) && XPending(dpy_) > 0) {
                    XEvent ev;
                    XNextEvent(dpy_, &ev);
                    if (ev.type == KeyPress || ev.type == KeyRelease) handle(ev.xkey);
                }
                if (!pending_.empty()) {
                    auto e = pending_.front();
                    pending_.pop_front();
                    return e;
                }
                if (x_connection_lost(dpy_)) return std::nullopt;
            }
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_.fds[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
            if (fds[0].revents & POLLNVAL) return std::nullopt;
            // A hang-up is read by XPending, which marks the connection lost.
            if (fds[1].revents & POLLIN) wake_.drain();
        }
    }

    void close() override {
        {
            std::lock_guard lock(x_mutex_);
            closed_ = true;
        }
        wake_.wake();
    }

    bool lost() const override { return x_connection_lost(dpy_); }

private:
    // Called by the key injector's thread: a held chord's passive grab is active and would take every injected
    // key. The grab is given up and the chord counts as released (its key-up now goes to the focused window).
    OwnGrabRelease release_grab() {
        OwnGrabRelease out;
        std::lock_guard lock(x_mutex_);
        if (closed_ || x_connection_lost(dpy_)) return out;
        for (const auto& [combo, id] : combos_) out.keycodes.push_back(combo.first);
        XUngrabKeyboard(dpy_, CurrentTime);
        XSync(dpy_, False);
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == KeyPress || ev.type == KeyRelease) handle(ev.xkey);
        }
        if (!active_.empty()) {
            for (const auto& [kc, id] : active_) pending_.push_back({id, false});
            active_.clear();
            wake_.wake();
        }
        return out;
    }

    static unsigned modmask(std::uint8_t m) {
        unsigned out = 0;
        if (m & mods::Alt) out |= Mod1Mask;
        if (m & mods::Control) out |= ControlMask;
        if (m & mods::Shift) out |= ShiftMask;
        if (m & mods::Super) out |= Mod4Mask;
        return out;
    }

    void handle(const XKeyEvent& key) {
        int kc = static_cast<int>(key.keycode);
        if (key.type == KeyPress) {
            unsigned mask = key.state & (Mod1Mask | ControlMask | ShiftMask | Mod4Mask);
            auto it = combos_.find({kc, mask});
            if (it == combos_.end()) return;
            active_[kc] = it->second;
            pending_.push_back({it->second, true});
        } else {
            auto it = active_.find(kc);
            if (it == active_.end()) return;
            pending_.push_back({it->second, false});
            active_.erase(it);
        }
    }

    Display* dpy_;
    Window root_;
    std::mutex x_mutex_;
    std::map<std::pair<int, unsigned>, std::uint32_t> combos_;
    std::map<int, std::uint32_t> active_;
    std::deque<HotkeyEvent> pending_;
    bool closed_ = false;
    WakePipe wake_;
    std::uint64_t release_id_ = 0;
};

class X11KeyboardInput final : public KeyboardInput {
public:
    std::string_view backend_name() const override { return "x11"; }
    TextResult<std::unique_ptr<KeyboardHook>> create_hook() override { return std::make_unique<X11Hook>(); }
    TextResult<std::shared_ptr<HotkeyManager>> create_hotkey_manager() override {
        auto dpy = open_display();
        if (!dpy) return std::unexpected(dpy.error());
        return std::make_shared<X11Manager>(*dpy);
    }
};

class UnavailableKeyboardInput final : public KeyboardInput {
public:
    explicit UnavailableKeyboardInput(std::string reason) : reason_(std::move(reason)) {}
    std::string_view backend_name() const override { return "unavailable"; }
    TextResult<std::unique_ptr<KeyboardHook>> create_hook() override { return std::unexpected(reason_); }
    TextResult<std::shared_ptr<HotkeyManager>> create_hotkey_manager() override { return std::unexpected(reason_); }

private:
    std::string reason_;
};

std::mutex g_input_mutex;
std::shared_ptr<KeyboardInput> g_input;

}  // namespace

TextResult<std::shared_ptr<KeyboardInput>> open_x11_keyboard_input() {
    auto dpy = open_display();
    if (!dpy) return std::unexpected(dpy.error());
    close_watched_display(*dpy);
    return std::make_shared<X11KeyboardInput>();
}

std::shared_ptr<KeyboardInput> unavailable_keyboard_input(std::string reason) {
    return std::make_shared<UnavailableKeyboardInput>(std::move(reason));
}

std::shared_ptr<KeyboardInput> keyboard_input() {
    std::lock_guard lock(g_input_mutex);
    if (!g_input) {
        auto x11 = open_x11_keyboard_input();
        g_input = x11 ? *x11 : unavailable_keyboard_input(x11.error());
    }
    return g_input;
}

void set_keyboard_input(std::shared_ptr<KeyboardInput> input) {
    std::lock_guard lock(g_input_mutex);
    g_input = std::move(input);
}

}  // namespace qm::platform
