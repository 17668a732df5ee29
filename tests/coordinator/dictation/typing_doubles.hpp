#pragma once
// Doubles for the tests of typing while text is produced: a typing service that records every call and answers
// as scripted, the text a recording key injector received, and a Coordinator whose insertion types into the
// in-process key injector, with a running application and a captured target window in the foreground.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/utf.hpp"
#include "insertion/insertion_services.hpp"
#include "platform/key_injection.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {

using insertion::SendInputError;

// The text typed by key-down records: Unicode units, Enter as a line feed, Tab as a tab.
inline std::string typed_text(const std::vector<platform::KeyInput>& events) {
    std::u16string units;
    for (const auto& e : events) {
        if (e.key_up) continue;
        if (e.unicode) units.push_back(static_cast<char16_t>(e.code));
        else if (e.code == platform::kVkReturn) units.push_back(u'\n');
        else if (e.code == platform::kVkTab) units.push_back(u'\t');
    }
    return utf::utf16_to_utf8(units);
}

// Records each typing call; `script` (call index, text) decides the answer, else every character is typed.
class ScriptedTyping final : public insertion::InsertionServices {
public:
    using Script = std::function<std::expected<std::size_t, SendInputError>(std::size_t, std::string_view)>;
    Script script;

    std::expected<std::size_t, SendInputError> type_unicode_text(std::string_view text,
                                                                 prefs::SendInputNewlineMode mode) override {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = calls_.size();
            calls_.emplace_back(text);
            modes_.push_back(mode);
        }
        if (script) return script(index, text);
        return insertion::typed_char_count(text);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<prefs::SendInputNewlineMode> modes() const {
        std::lock_guard lock(mutex_);
        return modes_;
    }

    void restore_saved_ime_profile(insertion::ImeProfileSnapshot) override {}
    bool insert_via_unicode_sendinput(std::string_view, prefs::SendInputNewlineMode) override { return false; }
    bool copy_text_to_clipboard(std::string_view) override { return false; }
    Status send_paste_shortcut(prefs::PasteShortcut) override { return fail("no paste here"); }
    bool write_case_image_to_clipboard(const std::filesystem::path&) override { return false; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<prefs::SendInputNewlineMode> modes_;
};

// A Coordinator that types into the recording key injector (no pacing pauses), with the application bound and
// the dictation's target window ("记事本", another process) in the foreground.
class TypingCoordinatorTest : public CoordinatorTest {
protected:
    std::shared_ptr<platform::RecordingKeyInjector> keys = std::make_shared<platform::RecordingKeyInjector>();
    std::unique_ptr<CoordinatorApp> app;
    platform::NativeWindow target = 0;

    void SetUp() override {
        CoordinatorTest::SetUp();
        CoordinatorServices s = services();
        insertion::InsertionFacilities f;
        f.clipboard = clipboard;
        f.keys = keys;
        f.windows = desktop;
        f.sleep = [](std::chrono::milliseconds) {};
        s.insertion = std::make_shared<insertion::DesktopInsertionServices>(f);
        customize(s);
        make_coordinator(std::move(s));
        app = std::make_unique<CoordinatorApp>();
        coord->set_app_handle(app->app);
        target = add_app_window(u"记事本", 4242);
        desktop->set_foreground(target);
        coord->state.with([&](DictationSessionState& s) {
            s.phase = DictationPhase::Processing;
            s.session_id = "s1";
            s.insertion_target.window = target;
        });
    }
    void TearDown() override {
        if (coord) coord->set_app_handle(framework::AppHandle());
        app.reset();
        CoordinatorTest::TearDown();
    }
    virtual void customize(CoordinatorServices&) {}
    // A visible window of another application's process.
    platform::NativeWindow add_app_window(std::u16string title, std::uint32_t process_id) {
        platform::StandInDesktop::NativeWindowState window;
        window.title = std::move(title);
        window.process_id = process_id;
        window.thread_id = process_id + 1;
        window.visible = true;
        return desktop->add_window(window);
    }

    std::string typed() const { return typed_text(keys->events()); }
};

}  // namespace qm::coord::testing
