#include "asr/foundry/windows_app_runtime.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/joined_stop.hpp"
#include "core/process_end.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "platform/authenticode.hpp"
#include "platform/child_process.hpp"

namespace qm::asr::foundry {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> cancelled() { return fail(std::string(kFoundryProvisioningCancelled)); }

// The process ran: its captured outputs and exit code. A stop kills it (its whole group): cancelled then.
Result<ProcessCapture> capture(const platform::ChildCommand& command, std::string_view context,
                               std::stop_token stop) {
    auto child = platform::ChildProcess::spawn(command);
    if (!child) return fail(Error(child.error()).context(std::string(context)));
    std::string err;
    std::thread errors([&] { err = (*child)->read_stderr_to_end(stop); });
    std::string out;
    while (auto line = (*child)->read_stdout_line(stop)) {
        out += *line;
        out += '\n';
    }
    errors.join();
    const auto exit = (*child)->wait(stop);
    if (stop.stop_requested()) return cancelled();
    return ProcessCapture{decode_process_output(out), decode_process_output(err), exit.code};
}

}  // namespace

std::string decode_process_output(std::string_view bytes) { return std::string(text::trim(utf::sanitize_utf8(bytes))); }

std::string shorten_process_output(std::string_view input) {
    const std::string output = utf::sanitize_utf8(input);
    std::string out;
    std::size_t pos = 0, chars = 0;
    bool pending_space = false;
    bool truncated = false;
    while (pos < output.size()) {
        const std::size_t at = pos;
        const char32_t c = utf::decode_at(output, pos);
        if (text::is_unicode_whitespace(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            if (chars == 6000) {
                truncated = true;
                break;
            }
            out += ' ';
            ++chars;
            pending_space = false;
        }
        if (chars == 6000) {
            truncated = true;
            break;
        }
        out.append(output, at, pos - at);
        ++chars;
    }
    if (truncated) out += "...(truncated)";
    return out;
}

std::string format_exit_code(std::optional<int> code) {
    if (!code) return "unknown";
    return fmt::format("0x{:08X}", static_cast<std::uint32_t>(*code));
}

void log_process_result(std::string_view name, const ProcessCapture& c) {
    if (c.exit_code && *c.exit_code == 0)
        log::info("[foundry-asr] {} exited code={} stdout={} stderr={}", name, format_exit_code(c.exit_code),
                  shorten_process_output(c.stdout_text), shorten_process_output(c.stderr_text));
    else
        log::warn("[foundry-asr] {} exited code={} stdout={} stderr={}", name, format_exit_code(c.exit_code),
                  shorten_process_output(c.stdout_text), shorten_process_output(c.stderr_text));
}

void log_windows_app_runtime_probe(std::string_view stage, const Result<ProcessCapture>& probe) {
    if (!probe) {
        log::warn("[foundry-asr] Windows App Runtime probe ({}) failed: {}", stage, probe.error().full_text());
        return;
    }
    log_process_result(fmt::format("Windows App Runtime probe ({})", stage), *probe);
}

const std::string& windows_app_runtime_probe_script() {
    static const std::string script = R"PS($ErrorActionPreference = 'SilentlyContinue'
$min = [version]'1.8.1.0'
$pkgs = @(Get-AppxPackage -Name '*AppRuntime*' -ErrorAction SilentlyContinue)
function Test-Pkg([string]$pattern, [string]$arch, [bool]$framework) {
  foreach ($p in $pkgs) {
    if ($p.Name -match $pattern -and [string]$p.Architecture -eq $arch -and [version]$p.Version -ge $min -and
        [string]$p.Status -eq 'Ok' -and -not $p.IsPartiallyStaged -and [bool]$p.IsFramework -eq $framework) { return $true }
  }
  return $false
}
$checks = [ordered]@{
  frameworkX86 = Test-Pkg '^Microsoft\.WindowsAppRuntime\.1\.8$' 'X86' $true
  frameworkX64 = Test-Pkg '^Microsoft\.WindowsAppRuntime\.1\.8$' 'X64' $true
  mainX64 = Test-Pkg '^MicrosoftCorporationII\.(WinAppRuntime|WindowsAppRuntime)\.Main\.1\.8$' 'X64' $false
  singletonX64 = Test-Pkg '^(MicrosoftCorporationII\.(WinAppRuntime|WindowsAppRuntime)\.Singleton|Microsoft\.WindowsAppRuntime\.Singleton)$' 'X64' $false
  ddlmX86 = Test-Pkg '^Microsoft\.WinAppRuntime\.DDLM\..*-x8$' 'X86' $false
  ddlmX64 = Test-Pkg '^Microsoft\.WinAppRuntime\.DDLM\..*-x6$' 'X64' $false
}
$ready = $checks.frameworkX64 -and $checks.mainX64 -and $checks.singletonX64 -and $checks.ddlmX64
$complete = $checks.frameworkX86 -and $ready -and $checks.ddlmX86
$elevated = $false
try { $elevated = ([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator) } catch { $elevated = $false }
$props = 'Name','Architecture','Version','PackageFamilyName','PackageFullName','IsFramework','IsPartiallyStaged','SignatureKind','Status'
$pick = { param($list) @($list | Select-Object -First 80 | ForEach-Object { $o = [ordered]@{}; foreach ($n in $props) { $o[$n] = [string]$_.$n }; $o }) }
$all = @(); $allError = $null
try { $all = & $pick (Get-AppxPackage -AllUsers -Name '*AppRuntime*' -ErrorAction Stop) } catch { $allError = $_.Exception.Message }
[ordered]@{
  ready = $ready; readyForFoundryX64 = $ready; completeX64MachineRuntime = $complete
  minMsixPackageVersion = '1.8.1.0'; osVersion = [Environment]::OSVersion.Version.ToString()
  is64BitOperatingSystem = [Environment]::Is64BitOperatingSystem; is64BitProcess = [Environment]::Is64BitProcess
  processArchitecture = $env:PROCESSOR_ARCHITECTURE; processArchitectureW6432 = $env:PROCESSOR_ARCHITEW6432
  isElevated = $elevated; checks = $checks; currentUserPackages = (& $pick $pkgs)
  allUsersPackages = $all; allUsersError = $allError
} | ConvertTo-Json -Compress -Depth 6
if ($ready) { exit 0 } else { exit 1 })PS";
    return script;
}

Result<ProcessCapture> run_powershell_script(const std::string& script, std::stop_token stop) {
    platform::ChildCommand command;
    command.program = "powershell.exe";
    command.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script};
    command.stdin_mode = platform::ChildStdio::Null;
    return capture(command, "run powershell.exe", std::move(stop));
}

std::string manual_install_hint(const WindowsAppRuntimeSetup& setup) {
    return "Install Windows App SDK Runtime 1.8 x64 manually from " + setup.installer_url +
           ". On x64 Windows it must register x86+x64 Framework/DDLM packages and x64 Main/Singleton packages for the "
           "current user. If this PC is managed by an organization, enable MSIX/sideloading policy or ask IT to "
           "provision the runtime.";
}

Status install_windows_app_runtime(const WindowsAppRuntimeSetup& setup, const FoundryProgressReporter& reporter,
                                   double start, double end) {
    auto ready = [](const Result<ProcessCapture>& p) { return p && p->exit_code && *p->exit_code == 0; };
    // The program's end stops the steps below as the preparation's own stop does.
    const JoinedStop stopping{setup.stop, process_end_token()};
    const std::stop_token stop = stopping.token();
    auto first = setup.probe(stop);
    if (stop.stop_requested()) return cancelled();
    if (ready(first)) return {};
    log_windows_app_runtime_probe("before install", first);
    emit_foundry_runtime_progress(reporter, "下载 Windows App Runtime 1.8（Foundry Local 依赖）", start);
    if (!setup.foundry_local_dir) return fail("Foundry Local folder is not configured");
    auto root = setup.foundry_local_dir();
    if (!root) return fail(root.error());
    const fs::path folder = *root / "windows-app-runtime";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}", folder.string()), ec);
    const auto client = setup.http ? setup.http : std::make_shared<net::HttpClient>(std::nullopt);
    net::HttpRequest request;
    request.url = setup.installer_url;
    request.stop = stop;
    auto got = client->send(request);
    if (stop.stop_requested()) return cancelled();
    if (!got) return fail(Error(got.error().text).context("download Windows App Runtime installer"));
    if (got->status < 200 || got->status >= 300)
        return fail(
            Error(fmt::format("HTTP status {}", got->status)).context("download Windows App Runtime installer failed"));
    const fs::path installer = folder / "WindowsAppRuntimeInstall-x64.exe";
    {
        std::FILE* f = std::fopen(installer.c_str(), "wbe");
        const bool wrote = f && std::fwrite(got->body.data(), 1, got->body.size(), f) == got->body.size();
        const bool closed = f && std::fclose(f) == 0;
        if (!wrote || !closed)
            return fail(fmt::format("write {}", installer.string()), std::error_code(errno, std::generic_category()));
    }
    platform::CodeSigningPolicy policy;
    policy.publisher = setup.publisher;
    policy.trusted_roots_pem = setup.trusted_roots
                                   ? setup.trusted_roots()
                                   : platform::configured_code_signing_roots(*root / "code-signing-roots.pem");
    if (auto verified = platform::verify_authenticode_file(installer, policy); !verified) {
        fs::remove(installer, ec);
        return fail(Error(verified.error()).context("Windows App Runtime 安装程序签名无效"));
    }
    emit_foundry_runtime_progress(reporter, "安装 Windows App Runtime 1.8", (start + end) * 0.5);
    Result<ProcessCapture> ran = fail("no installer runner");
    if (setup.run_installer) {
        ran = setup.run_installer(installer);
    } else {
        platform::ChildCommand command;
        command.program = installer.string();
        command.args = {"--quiet", "--force"};
        command.stdin_mode = platform::ChildStdio::Null;
        ran = capture(command, fmt::format("run {}", installer.string()), stop);
    }
    if (stop.stop_requested()) return cancelled();
    if (!ran) return fail(ran.error());
    fs::remove(installer, ec);
    log_process_result("Windows App Runtime installer", *ran);
    const std::optional<int> installer_code = ran->exit_code;
    auto pause = setup.pause ? setup.pause
                             : [stop](std::chrono::milliseconds d) { (void)system_clock()->sleep_for(d, stop); };
    for (int i = 0; i < 20; ++i) {
        const bool confirmed = ready(setup.probe(stop));
        if (stop.stop_requested()) return cancelled();
        if (confirmed) {
            emit_foundry_runtime_progress(reporter, "Windows App Runtime 1.8 已安装", end);
            return {};
        }
        pause(std::chrono::milliseconds(500));
        if (stop.stop_requested()) return cancelled();
    }
    log_windows_app_runtime_probe("after install", setup.probe(stop));
    const std::string hint = manual_install_hint(setup);
    if (installer_code && *installer_code == 0) {
        log::warn("[foundry-asr] Windows App Runtime installer exited successfully, but the package probe did not "
                  "confirm the complete current-user package set. Continuing with the Foundry SDK bootstrapper "
                  "disabled; if Foundry fails later, use the probe diagnostics in quillmate.log. {}",
                  hint);
        emit_foundry_runtime_progress(reporter, "Windows App Runtime 1.8 安装器已完成（验证结果见日志）", end);
        return {};
    }
    return fail(fmt::format(
        "Windows App Runtime 1.8 is still unavailable after automatic installation. The app stopped before starting "
        "Foundry Local to avoid the Windows bootstrapper dialog. Installer exit code: {}. {} See quillmate.log for "
        "installer output, package list, OS build, and elevation diagnostics.",
        format_exit_code(installer_code), hint));
}

}  // namespace qm::asr::foundry
