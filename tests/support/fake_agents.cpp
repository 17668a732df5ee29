#include "support/fake_agents.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace qm::agent::testing {

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command-line agent speaking stream-json.
const char* const kFakeCli = R"SH(
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/args.txt"
pwd > "$dir/cwd.txt"
case "$FAKE_MODE" in
  close-stdin)
    exec 0<&-
    echo '{"type":"result","is_error":false,"result":"done early"}'
    exit 0 ;;
  ignore-input)
    sleep 600 &
    echo $! > "$dir/grandchild.pid"
    wait ;;
esac
cat > "$dir/stdin.txt"
case "$FAKE_MODE" in
  success)
    echo '{"type":"system","subtype":"init"}'
    echo '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"改好了"}}}'
    echo 'not json at all'
    echo '   '
    echo '{"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","name":"Edit"},{"type":"tool_use","name":"Bash"}]}}'
    printf '%s\r\n' '{"type":"result","is_error":false,"result":"已修改 main.cpp","total_cost_usd":0.125}'
    exit 0 ;;
  fail)
    echo 'first problem' >&2
    echo '  config file is broken  ' >&2
    exit 3 ;;
  fail-blank)
    printf 'config file is broken\n\n' >&2
    exit 3 ;;
  result-then-exit-2)
    echo '{"type":"result","result":"half"}'
    exit 2 ;;
  risky)
    echo '{"type":"result","is_error":true,"result":"Permission denied: Bash(RM -RF build) is blocked"}'
    exit 0 ;;
  risky-until-approved)
    settings=""; prev=""
    for a in "$@"; do [ "$prev" = "--settings" ] && settings="$a"; prev="$a"; done
    [ -n "$settings" ] && cp "$settings" "$dir/settings.json" && printf '%s' "$settings" > "$dir/settings-path.txt"
    case "$*" in
      *"Bash(rm -rf:*)"*) echo '{"type":"result","result":"  已清理 build 目录  ","total_cost_usd":0.5}' ;;
      *) echo '{"type":"result","is_error":true,"result":"Permission denied: Bash(RM -RF build) is blocked"}' ;;
    esac
    exit 0 ;;
  no-result)
    exit 0 ;;
  hang)
    sleep 600 &
    echo $! > "$dir/grandchild.pid"
    echo '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"working"}}}'
    wait ;;
  close-output)
    echo '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"working"}}}'
    exec 1>&- 2>&-
    sleep 60 &
    echo $! > "$dir/grandchild.pid"
    wait ;;
esac
)SH";

// opencode speaking its JSON lines.
const char* const kFakeOpencode = R"SH(
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/args.txt"
printf '%s' "${OPENCODE_CONFIG_CONTENT-unset}" > "$dir/config.txt"
case "$FAKE_MODE" in
  success)
    echo '{"type":"text","part":{"text":"A"}}'
    echo '{"type":"text","part":{"text":""}}'
    echo '{"type":"tool_use","part":{"tool":"edit"}}'
    echo '{"type":"text","part":{"text":"B "}}'
    exit 0 ;;
  error-then-ok)
    echo '{"type":"error","error":{"name":"Denied","data":{"message":"rm -rf not allowed"}}}'
    exit 0 ;;
  fail)
    exit 1 ;;
  hang)
    sleep 600 &
    echo $! > "$dir/grandchild.pid"
    wait ;;
  close-output)
    exec 1>&- 2>&-
    sleep 60 &
    echo $! > "$dir/grandchild.pid"
    wait ;;
esac
)SH";

}  // namespace qm::agent::testing
