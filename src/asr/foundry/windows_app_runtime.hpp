#pragma once
// The Windows App Runtime 1.8 that the Foundry Local core library needs: the package probe (a PowerShell script),
// the signed installer downloaded and run silently when the probe fails, the re-probes that confirm it, and the
// log lines of each finished process. Where the platform has no Windows App Runtime the step is skipped (see
// ensure_windows_app_runtime in foundry_provisioning.hpp); the steps here are the same on every platform.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "asr/foundry/foundry_provisioning.hpp"
#include "core/error.hpp"

namespace qm::asr::foundry {

struct ProcessCapture {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;
};

// UTF-8 with malformed sequences replaced by U+FFFD, trimmed.
std::string decode_process_output(std::string_view bytes);
// White-space runs become one space; past 6,000 characters the text is cut and "...(truncated)" appended.
std::string shorten_process_output(std::string_view text);
// "0x" and eight upper-case hexadecimal digits of the 32-bit value, or "unknown".
std::string format_exit_code(std::optional<int> code);
void log_process_result(std::string_view name, const ProcessCapture& capture);
void log_windows_app_runtime_probe(std::string_view stage, const Result<ProcessCapture>& probe);

// The probe script (one line of JSON diagnostics on standard output; exit code 0 when the runtime is ready).
const std::string& windows_app_runtime_probe_script();
// "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command <script>", outputs collected, no time limit. A stop
// (or the program's end) kills it: Error kFoundryProvisioningCancelled then.
Result<ProcessCapture> run_powershell_script(const std::string& script, std::stop_token stop = {});

struct WindowsAppRuntimeSetup {
    FolderResolver foundry_local_dir;
    std::string installer_url =
        "https://aka.ms/windowsappsdk/1.8/1.8.260416003/windowsappruntimeinstall-x64.exe";
    // The installer must be signed by this publisher, chained to these roots.
    std::function<std::string()> trusted_roots;
    std::string publisher = "Microsoft Corporation";
    std::shared_ptr<net::HttpClient> http;
    // The preparation's stop: it ends a probe, the download, the installer and the pause between re-probes.
    std::stop_token stop;
    // Replaceable for tests: the probe, the installer run and the pause between re-probes.
    std::function<Result<ProcessCapture>(std::stop_token)> probe = [](std::stop_token stop) {
        return run_powershell_script(windows_app_runtime_probe_script(), std::move(stop));
    };
    std::function<Result<ProcessCapture>(const std::filesystem::path&)> run_installer;
    std::function<void(std::chrono::milliseconds)> pause;
};

std::string manual_install_hint(const WindowsAppRuntimeSetup& setup);

// Probes, and when the runtime is missing downloads, verifies and runs the installer, then re-probes (20 times,
// 500 ms apart, then once more for the log). Success also when the installer exited with 0 but the probe never
// confirmed the runtime (a WARN line says so). Error kFoundryProvisioningCancelled once the setup's stop (or the
// program's end) is requested: a probe or the installer under way is killed with its children.
Status install_windows_app_runtime(const WindowsAppRuntimeSetup& setup, const FoundryProgressReporter& reporter,
                                   double start, double end);

}  // namespace qm::asr::foundry
