// The X CLIPBOARD selection as the program's clipboard. Writing takes ownership of the selection and serves the
// content from a thread of its own (text as UTF8_STRING / STRING, images as image/png); reading asks the current
// owner for a conversion on a second connection and waits a bounded time for the answer.
//
// Content larger than one property write crosses in pieces both ways (the INCR transfer of the X selection
// conventions): the owner announces the size, and each piece follows when the requestor deleted the last one; a
// zero-length piece ends the transfer.
#include "platform/clipboard.hpp"

#include "image/image.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro; this file uses the program's own Status
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/x11_errors.hpp"

namespace qm::platform {

namespace {

constexpr std::string_view kOccupied = "The native clipboard is not accessible due to being held by another party.";
constexpr std::string_view kConversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
constexpr std::string_view kConnectionLost = "与 X 显示的连接已断开";
constexpr auto kReadLimit = std::chrono::milliseconds(1000);
// Content above this size is served in pieces of this size.
constexpr std::size_t kIncrChunk = 256 * 1024;
// A transfer whose requestor takes no piece for this long is dropped.
constexpr auto kIncrStall = std::chrono::seconds(5);
// The largest content read from another client.
constexpr std::size_t kMaxReadBytes = 256u * 1024 * 1024;

// Images cross the selection as PNG, the form other X clients offer and accept.
std::optional<std::vector<std::uint8_t>> encode_png(const ClipboardImage& picture) {
    if (picture.width == 0 || picture.height == 0 || picture.width > 0xFFFF || picture.height > 0xFFFF ||
        picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    auto sink = [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
        bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    };
    if (!stbi_write_png_to_func(sink, &out, static_cast<int>(picture.width), static_cast<int>(picture.height), 4,
                                picture.rgba.data(), static_cast<int>(picture.width * 4)))
        return std::nullopt;
    return out;
}

std::optional<ClipboardImage> decode_png(const std::vector<std::uint8_t>& png) {
    // Any application's data: only a PNG is taken, decoded under the image library's limits. Its size is read from
    // its header first: a picture above the pixel limit is handed over by its size alone, never decoded.
    if (image::probe_format(png) != image::Format::Png) return std::nullopt;
    auto size = image::read_dimensions(png);
    if (!size || size->width == 0 || size->height == 0) return std::nullopt;
    if (std::uint64_t(size->width) * size->height > kMaxClipboardImagePixels)
        return ClipboardImage{size->width, size->height, {}};
    auto decoded = image::decode_rgba(png);
    if (!decoded || decoded->width > 0xFFFF || decoded->height > 0xFFFF) return std::nullopt;
    return ClipboardImage{decoded->width, decoded->height, std::move(decoded->pixels)};
}

// The local paths of a text/uri-list: one URI a line, "#" lines are comments; only file URIs on this host count.
std::vector<std::string> file_paths_of_uri_list(std::string_view list) {
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::vector<std::string> paths;
    while (!list.empty()) {
        std::size_t end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        constexpr std::string_view scheme = "file://";
        if (line.size() < scheme.size() || line.substr(0, scheme.size()) != scheme) continue;
        line.remove_prefix(scheme.size());
        const std::size_t slash = line.find('/');
        if (slash == std::string_view::npos) continue;
        const std::string_view host = line.substr(0, slash);
        if (!host.empty() && host != "localhost") continue;
        std::string path;
        const std::string_view encoded = line.substr(slash);
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
                path += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
                i += 2;
            } else {
                path += encoded[i];
            }
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

struct Atoms {
    Atom clipboard, targets, utf8, text_plain_utf8, text, png, uri_list, property, incr, atom;
    explicit Atoms(Display* d)
        : clipboard(XInternAtom(d, "CLIPBOARD", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          text_plain_utf8(XInternAtom(d, "text/plain;charset=utf-8", False)),
          text(XInternAtom(d, "TEXT", False)),
          png(XInternAtom(d, "image/png", False)),
          uri_list(XInternAtom(d, "text/uri-list", False)),
          property(XInternAtom(d, "QUILLMATE_CLIPBOARD", False)),
          incr(XInternAtom(d, "INCR", False)),
          atom(XA_ATOM) {}
};

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(Display* serve, Display* read)
        : serve_(serve), read_(read), serve_atoms_(serve), read_atoms_(read) {
        serve_window_ = XCreateSimpleWindow(serve_, DefaultRootWindow(serve_), 0, 0, 1, 1, 0, 0, 0);
        read_window_ = XCreateSimpleWindow(read_, DefaultRootWindow(read_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(read_, read_window_, PropertyChangeMask);
        XSync(serve_, False);
        XSync(read_, False);
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        server_ = std::jthread([this](std::stop_token stop) { serve_loop(stop); });
    }

    ~X11Clipboard() override {
        server_.request_stop();
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        server_.join();
        close_watched_display(serve_);
        close_watched_display(read_);
        if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
    }

    Result<std::string> read_text() override {
        auto content = text_content();
        if (!content) return fail(content.error());
        return content->value_or(std::string());
    }

    bool lost() const override { return x_connection_lost(serve_) || !x_connection_alive(read_); }

    Result<std::optional<std::string>> text_content() override {
        if (lost()) return fail(std::string(kConnectionLost));
        {
            std::lock_guard lock(serve_mutex_);
            if (XGetSelectionOwner(serve_, serve_atoms_.clipboard) == serve_window_) {
                if (owned_text_) return std::optional<std::string>(*owned_text_);
                return std::optional<std::string>();
            }
        }
        auto bytes = convert(read_atoms_.utf8);
        if (!bytes) return fail(bytes.error());
        if (!*bytes) {
            bytes = convert(XA_STRING);
            if (!bytes) return fail(bytes.error());
        }
        return *bytes;
    }

    Status write_text(std::string_view text) override {
        if (lost()) return fail(std::string(kConnectionLost));
        std::lock_guard lock(serve_mutex_);
        owned_text_ = std::string(text);
        owned_png_.reset();
        return take_ownership();
    }

    Result<std::optional<ClipboardImage>> read_image() override {
        if (lost()) return fail(std::string(kConnectionLost));
        std::optional<std::vector<std::uint8_t>> png;
        {
            std::lock_guard lock(serve_mutex_);
            if (XGetSelectionOwner(serve_, serve_atoms_.clipboard) == serve_window_) {
                if (!owned_png_) return std::optional<ClipboardImage>();
                png = owned_png_;
            }
        }
        if (!png) {
            auto bytes = convert(read_atoms_.png);
            if (!bytes) return fail(bytes.error());
            if (!*bytes) return std::optional<ClipboardImage>();
            png = std::vector<std::uint8_t>((*bytes)->begin(), (*bytes)->end());
        }
        auto decoded = decode_png(*png);
        if (!decoded) return fail(std::string(kConversion));
        return std::optional<ClipboardImage>(std::move(*decoded));
    }

    Result<std::optional<std::vector<std::string>>> copied_files() override {
        if (lost()) return fail(std::string(kConnectionLost));
        {
            std::lock_guard lock(serve_mutex_);
            // This program never puts a file list on the clipboard.
            if (XGetSelectionOwner(serve_, serve_atoms_.clipboard) == serve_window_)
                return std::optional<std::vector<std::string>>();
        }
        auto bytes = convert(read_atoms_.uri_list);
        if (!bytes) return fail(bytes.error());
        if (!*bytes) return std::optional<std::vector<std::string>>();
        return std::optional<std::vector<std::string>>(file_paths_of_uri_list(**bytes));
    }

    Status write_image(const ClipboardImage& picture) override {
        if (lost()) return fail(std::string(kConnectionLost));
        auto png = encode_png(picture);
        if (!png) return fail(std::string(kConversion));
        std::lock_guard lock(serve_mutex_);
        owned_png_ = std::move(*png);
        owned_text_.reset();
        return take_ownership();
    }

private:
    Status take_ownership() {
        XSetSelectionOwner(serve_, serve_atoms_.clipboard, serve_window_, CurrentTime);
        bool owner = XGetSelectionOwner(serve_, serve_atoms_.clipboard) == serve_window_;
        XFlush(serve_);
        if (!owner) return fail(std::string(kOccupied));
        return {};
    }

    // Asks the owner for the selection in `target`; none when there is no owner or it has no such form.
    Result<std::optional<std::string>> convert(Atom target) {
        std::lock_guard lock(read_mutex_);
        if (XGetSelectionOwner(read_, read_atoms_.clipboard) == None) return std::optional<std::string>();
        XDeleteProperty(read_, read_window_, read_atoms_.property);
        XSync(read_, False);
        for (XEvent stale; XCheckTypedWindowEvent(read_, read_window_, PropertyNotify, &stale);) {
        }
        XConvertSelection(read_, read_atoms_.clipboard, target, read_atoms_.property, read_window_, CurrentTime);
        XFlush(read_);
        auto deadline = std::chrono::steady_clock::now() + kReadLimit;
        XEvent event;
        for (;;) {
            if (XCheckTypedWindowEvent(read_, read_window_, SelectionNotify, &event)) break;
            if (x_connection_lost(read_)) return fail(std::string(kConnectionLost));
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(std::string(kOccupied));
            pollfd p{ConnectionNumber(read_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20)));
        }
        if (event.xselection.property == None) return std::optional<std::string>();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(read_, read_window_, read_atoms_.property, 0, 0x7fffffff / 4, True, AnyPropertyType,
                               &type, &format, &count, &after, &data) != Success)
            return fail(std::string(kConversion));
        std::string out;
        if (data) {
            if (type == read_atoms_.incr) {
                XFree(data);
                // Deleting the announcement (done by the read above) asks the owner for the first piece.
                return read_incremental();
            }
            out.assign(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
            XFree(data);
        }
        return std::optional<std::string>(std::move(out));
    }

    // The pieces of an incremental transfer, each taken (and deleted) as it arrives, until the empty one.
    Result<std::optional<std::string>> read_incremental() {
        XFlush(read_);
        std::string out;
        for (;;) {
            auto deadline = std::chrono::steady_clock::now() + kReadLimit;
            XEvent event;
            for (;;) {
                if (XCheckTypedWindowEvent(read_, read_window_, PropertyNotify, &event) &&
                    event.xproperty.atom == read_atoms_.property && event.xproperty.state == PropertyNewValue)
                    break;
                if (x_connection_lost(read_)) return fail(std::string(kConnectionLost));
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return fail(std::string(kOccupied));
                pollfd p{ConnectionNumber(read_), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20)));
            }
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(read_, read_window_, read_atoms_.property, 0, 0x7fffffff / 4, True,
                                   AnyPropertyType, &type, &format, &count, &after, &data) != Success)
                return fail(std::string(kConversion));
            XFlush(read_);  // the deletion asks for the next piece
            if (type == None || type == read_atoms_.incr) {
                // The notice of an earlier change (the announcement's): no piece was there.
                if (data) XFree(data);
                continue;
            }
            const std::size_t bytes = data ? count * static_cast<unsigned long>(format / 8) : 0;
            if (bytes == 0) {
                if (data) XFree(data);
                return std::optional<std::string>(std::move(out));
            }
            if (out.size() + bytes > kMaxReadBytes) {
                XFree(data);
                return fail(std::string(kConversion));
            }
            out.append(reinterpret_cast<char*>(data), bytes);
            XFree(data);
        }
    }

    void serve_loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{ConnectionNumber(serve_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            {
                std::lock_guard lock(serve_mutex_);
                if (x_connection_lost(serve_)) return;
                drain_events();
                drop_stalled_transfers();
            }
            ::poll(fds, 2, 200);
        }
    }

    void drain_events() {
        while (XPending(serve_) > 0) {
            XEvent event;
            XNextEvent(serve_, &event);
            if (event.type == SelectionClear) {
                owned_text_.reset();
                owned_png_.reset();
            } else if (event.type == SelectionRequest) {
                answer(event.xselectionrequest);
            } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
                send_next_piece(event.xproperty.window, event.xproperty.atom);
            }
        }
    }

    // One incremental transfer to a requestor's property.
    struct Transfer {
        std::string data;
        Atom type = None;
        std::size_t sent = 0;
        bool finished = false;  // the empty closing piece was written
        std::chrono::steady_clock::time_point last{};
    };

    // Writes the content into the requestor's property, or announces a transfer in pieces when it is large.
    void put_content(Window requestor, Atom property, Atom type, const unsigned char* bytes, std::size_t size) {
        if (size <= kIncrChunk) {
            XChangeProperty(serve_, requestor, property, type, 8, PropModeReplace, bytes, static_cast<int>(size));
            return;
        }
        Transfer t{std::string(reinterpret_cast<const char*>(bytes), size), type, 0, false,
                   std::chrono::steady_clock::now()};
        transfers_[{requestor, property}] = std::move(t);
        XSelectInput(serve_, requestor, PropertyChangeMask);
        long announced = static_cast<long>(size);
        XChangeProperty(serve_, requestor, property, serve_atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&announced), 1);
    }

    void send_next_piece(Window requestor, Atom property) {
        auto it = transfers_.find({requestor, property});
        if (it == transfers_.end()) return;
        Transfer& t = it->second;
        if (t.finished) {
            transfers_.erase(it);
            if (std::none_of(transfers_.begin(), transfers_.end(),
                             [&](const auto& e) { return e.first.first == requestor; }))
                XSelectInput(serve_, requestor, NoEventMask);
            XFlush(serve_);
            return;
        }
        const std::size_t n = std::min(kIncrChunk, t.data.size() - t.sent);
        XChangeProperty(serve_, requestor, property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data.data() + t.sent), static_cast<int>(n));
        t.sent += n;
        if (n == 0) t.finished = true;
        t.last = std::chrono::steady_clock::now();
        XFlush(serve_);
    }

    void drop_stalled_transfers() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if (now - it->second.last > kIncrStall) {
                const Window requestor = it->first.first;
                it = transfers_.erase(it);
                clear_x_error(serve_);
                XSelectInput(serve_, requestor, NoEventMask);  // the window may be gone
                XSync(serve_, False);
                take_x_error(serve_);
            } else {
                ++it;
            }
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        Atom property = request.property == None ? request.target : request.property;
        const auto& a = serve_atoms_;
        if (request.target == a.targets) {
            std::vector<Atom> targets{a.targets};
            if (owned_text_) targets.insert(targets.end(), {a.utf8, a.text_plain_utf8, XA_STRING, a.text});
            if (owned_png_) targets.push_back(a.png);
            XChangeProperty(serve_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
            reply.property = property;
        } else if (owned_text_ && (request.target == a.utf8 || request.target == a.text_plain_utf8 ||
                                   request.target == XA_STRING || request.target == a.text)) {
            Atom type = request.target == XA_STRING ? XA_STRING : a.utf8;
            put_content(request.requestor, property, type, reinterpret_cast<const unsigned char*>(owned_text_->data()),
                        owned_text_->size());
            reply.property = property;
        } else if (owned_png_ && request.target == a.png) {
            put_content(request.requestor, property, a.png, owned_png_->data(), owned_png_->size());
            reply.property = property;
        }
        XSendEvent(serve_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(serve_);
    }

    Display* serve_;
    Display* read_;
    Atoms serve_atoms_;
    Atoms read_atoms_;
    Window serve_window_ = 0;
    Window read_window_ = 0;
    std::mutex serve_mutex_;
    std::mutex read_mutex_;
    std::optional<std::string> owned_text_;
    std::optional<std::vector<std::uint8_t>> owned_png_;
    std::map<std::pair<Window, Atom>, Transfer> transfers_;
    int wake_[2] = {-1, -1};
    std::jthread server_;
};

}  // namespace

std::shared_ptr<Clipboard> open_x11_clipboard(std::string* error) {
    Display* serve = open_watched_display();
    Display* read = serve ? open_watched_display() : nullptr;
    if (!serve || !read) {
        if (serve) close_watched_display(serve);
        if (error) *error = "cannot open the X display";
        return nullptr;
    }
    return std::make_shared<X11Clipboard>(serve, read);
}

}  // namespace qm::platform
