#include <pulse/pulseaudio.h>

#include <optional>
#include <string>

#include "platform/output_mute.hpp"

namespace qm::platform {

namespace {

// One blocking conversation with the sound server.
class PulseCall {
public:
    PulseCall() {
        loop_ = pa_mainloop_new();
        ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "quillmate");
    }
    ~PulseCall() {
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    // The server's error text when it cannot be reached.
    std::optional<std::string> connect() {
        if (!ctx_) return std::string("no context");
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error();
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(ctx_);
            if (st == PA_CONTEXT_READY) return std::nullopt;
            if (!PA_CONTEXT_IS_GOOD(st)) return error();
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return error();
        }
    }
    // Runs the mainloop until the operation is done; false when the connection failed meanwhile.
    bool wait(pa_operation* op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
                pa_operation_cancel(op);
                pa_operation_unref(op);
                return false;
            }
        }
        pa_operation_unref(op);
        return true;
    }
    std::string error() const { return pa_strerror(pa_context_errno(ctx_)); }
    pa_context* ctx() { return ctx_; }

    // The name of the default sink.
    Result<std::string> default_sink() {
        struct Out {
            std::optional<std::string> name;
        } out;
        auto cb = [](pa_context*, const pa_server_info* info, void* user) {
            auto* o = static_cast<Out*>(user);
            if (info && info->default_sink_name && *info->default_sink_name) o->name = info->default_sink_name;
        };
        if (!wait(pa_context_get_server_info(ctx_, cb, &out)))
            return fail("get default render endpoint failed: " + error());
        if (!out.name) return fail("get default render endpoint failed: no default output device");
        return *out.name;
    }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};

}  // namespace

bool pulse_server_reachable() {
    PulseCall call;
    return !call.connect().has_value();
}

Result<bool> PulseOutputEndpoint::read_mute() {
    PulseCall call;
    if (auto e = call.connect()) return fail(std::string(kOutputUnreachablePrefix) + *e);
    auto sink = call.default_sink();
    if (!sink) return std::unexpected(sink.error());
    struct Out {
        std::optional<bool> muted;
    } out;
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        if (eol == 0 && info) static_cast<Out*>(user)->muted = info->mute != 0;
    };
    if (!call.wait(pa_context_get_sink_info_by_name(call.ctx(), sink->c_str(), cb, &out)) || !out.muted)
        return fail("read endpoint mute state failed: " + call.error());
    return *out.muted;
}

Status PulseOutputEndpoint::set_mute(bool muted) {
    PulseCall call;
    if (auto e = call.connect()) return fail(std::string(kOutputUnreachablePrefix) + *e);
    auto sink = call.default_sink();
    if (!sink) return std::unexpected(sink.error());
    struct Out {
        bool ok = false;
    } out;
    auto cb = [](pa_context*, int success, void* user) { static_cast<Out*>(user)->ok = success != 0; };
    if (!call.wait(pa_context_set_sink_mute_by_name(call.ctx(), sink->c_str(), muted ? 1 : 0, cb, &out)) || !out.ok)
        return fail("set endpoint mute failed: " + call.error());
    return {};
}

}  // namespace qm::platform
