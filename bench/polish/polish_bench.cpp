// Output cleaning and event-stream reading of a 1 MB answer, and the polish flow's own time on top of the model's:
// the same local fake model is asked once through a bare HTTP request and once through polish_with_timeout.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "polish/output_cleaning.hpp"
#include "polish/polish_flow.hpp"
#include "polish/sse_reader.hpp"
#include "support/scripted_http_server.hpp"

namespace {

using namespace qm::polish;

std::string one_megabyte_answer() {
    std::string body = "<think>先想一想怎么整理</think>\n以下是整理后的内容：\n";
    while (body.size() < (1u << 20)) body += "你这个情况主要还是下颌缘有点松，苹果肌这里也有点空，可以先看胶原和提升方向。\n";
    return body;
}

std::string one_megabyte_stream() {
    std::string out;
    while (out.size() < (1u << 20)) {
        nlohmann::json j = {{"choices", nlohmann::json::array({{{"delta", {{"content", "可以先看胶原和提升方向。"}}}}})}};
        out += "data: " + j.dump() + "\n\n";
    }
    return out + "data: [DONE]\n\n";
}

void BM_CleanOneMegabyteAnswer(benchmark::State& state) {
    const std::string answer = one_megabyte_answer();
    for (auto _ : state) benchmark::DoNotOptimize(clean_llm_output(answer));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CleanOneMegabyteAnswer)->Unit(benchmark::kMillisecond);

void BM_ReadOneMegabyteStream(benchmark::State& state) {
    const std::string stream = one_megabyte_stream();
    const std::size_t chunk = 1400;  // about one network packet
    for (auto _ : state) {
        std::string text;
        std::size_t deltas = 0;
        SseTextReader reader([&](std::string_view event) {
            for_each_data_payload(event, [&](std::string_view payload) {
                auto value = nlohmann::json::parse(payload, nullptr, false);
                const auto& content = value["choices"][0]["delta"]["content"];
                text += content.get_ref<const std::string&>();
                ++deltas;
            });
        });
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            (void)reader.feed(std::string_view(stream).substr(at, chunk));
        (void)reader.finish();
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(deltas);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadOneMegabyteStream)->Unit(benchmark::kMillisecond);

const std::string kReply = R"({"choices":[{"message":{"content":"整理好的话。"}}]})";

qm::testsupport::ScriptedHttpServer& fake_model() {
    static qm::testsupport::ScriptedHttpServer server(
        [](const qm::testsupport::RecordedRequest&, qm::testsupport::ScriptedConnection& c) {
            c.whole(200, "application/json", kReply);
        });
    return server;
}

LlmSettings bench_settings() {
    LlmSettings s;
    s.provider_id = "deepseek";
    s.base_url = fake_model().base() + "/v1";
    s.api_key = "sk";
    s.model = "m";
    return shared_llm_client_for_endpoint(s);
}

PolishRequest bench_request() {
    PolishRequest request;
    request.raw_transcript = "嗯那个你这个情况我觉得主要还是下颌缘有点松";
    request.pack_prompt = "# 角色\n整理用户的话。\n{{HOTWORDS}}";
    request.hotwords = {"热玛吉", "超声炮"};
    return request;
}

// The flow aimed at the fake model.
FlowContext bench_context() {
    const LlmSettings s = bench_settings();
    ProviderSource providers;
    providers.active_llm_provider_id = [] { return std::string("deepseek"); };
    providers.wechat_reply_llm_config =
        [s](bool) -> std::expected<std::variant<LlmSettings, CodexSettings>, std::string> { return s; };
    providers.gemini_llm_config = [] { return std::expected<GeminiSettings, std::string>(std::unexpected("unused")); };
    return FlowContext{nullptr, providers};
}

// Per-iteration latencies, reported as p50 and p99 in microseconds.
template <class F>
void timed(benchmark::State& state, F&& once) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        once();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// The model's own time: the same request body, sent bare to the same fake model.
void BM_FakeModelRoundTrip(benchmark::State& state) {
    const LlmSettings s = bench_settings();
    const PolishRequest r = bench_request();
    const PolishPrompts prompts = build_polish_prompts(r.raw_transcript, r.mode, r.hotwords, r.pack_prompt, {}, false);
    qm::net::HttpRequest request;
    request.method = "POST";
    request.url = s.base_url + "/chat/completions";
    request.header("Content-Type", "application/json");
    request.header("Authorization", "Bearer sk");
    request.body = compact_json(build_chat_request_body(
        s, false, chat_messages_to_json({{"system", prompts.system}, {"user", prompts.user}})));
    timed(state, [&] { benchmark::DoNotOptimize(s.client->http->send(request)); });
}
BENCHMARK(BM_FakeModelRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_PolishWithTimeout(benchmark::State& state) {
    const FlowContext ctx = bench_context();
    const PolishRequest request = bench_request();
    timed(state, [&] { benchmark::DoNotOptimize(polish_with_timeout(request, ctx)); });
}
BENCHMARK(BM_PolishWithTimeout)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The same on the calling thread, without the time limit (the repolish path).
void BM_PolishWithStylePack(benchmark::State& state) {
    const FlowContext ctx = bench_context();
    const PolishRequest request = bench_request();
    timed(state, [&] { benchmark::DoNotOptimize(polish_with_style_pack(request, ctx)); });
}
BENCHMARK(BM_PolishWithStylePack)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
