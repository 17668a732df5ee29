#include "persistence/style_packs/builtin_style_packs.hpp"

#include "persistence/preferences/default_style_prompts.hpp"
#include "persistence/store_json/polish_mode_text.hpp"

namespace qm::stylepacks {

std::string builtin_pack_id(PolishMode mode) { return "builtin." + std::string(store_json::polish_mode_text(mode)); }

std::optional<PolishMode> builtin_pack_mode(std::string_view id) {
    for (PolishMode mode : store_json::kAllPolishModes) {
        if (builtin_pack_id(mode) == id) return mode;
    }
    return std::nullopt;
}

StylePack builtin_style_pack(PolishMode mode) {
    StylePack pack;
    pack.id = builtin_pack_id(mode);
    pack.author = "Tarnwick";
    pack.version = "1.0.0";
    pack.kind = StylePackKind::Builtin;
    pack.base_mode = mode;
    pack.prompt = prefs::default_style_system_prompts()[mode];
    pack.compatible_app_version = "1.0.54";
    pack.enabled = true;
    pack.active = false;
    switch (mode) {
        case PolishMode::Raw:
            pack.name = "直接原话";
            pack.description = "尽量保留咨询师原话，只做必要断句、标点和医美术语纠错。";
            pack.tags = {"直接原话", "医美术语"};
            pack.examples = {{"最小整理", "她这个下颌缘我觉得有点松然后先让她周六来看看吧",
                              "她这个下颌缘我觉得有点松，先让她周六来看看吧。"}};
            break;
        case PolishMode::Light:
            pack.name = "医美咨询轻润色";
            pack.description =
                "面向医美咨询师的默认语音润色：去口水词、纠正医美术语、保留真人微信语气；只优化表达，不回答问题、不生成新回复。";
            pack.tags = {"医美咨询", "销售润色", "术语纠错"};
            pack.examples = {
                {"直接润色", "嗯你这个情况我觉得主要还是下颌缘有点松然后苹果肌这里也有点空可以先做胶原和提升",
                 "你这个情况主要还是下颌缘有点松，苹果肌这里也有点空，可以先看胶原和提升方向。"},
                {"问题整理", "热玛吉多少钱这个客户怎么回", "热玛吉多少钱？这个客户应该怎么回？"},
                {"意图整理", "她发了脸图，想让我看看适合什么，我觉得她主要是面中有点垮，下颌缘松",
                 "她发了脸图，想让我看看适合什么。我觉得她主要是面中有点垮，下颌缘也有点松。"}};
            break;
        case PolishMode::Structured:
            pack.name = "强销售咨询师";
            pack.description = "更主动推进到院、报价和成交；适合客户已经有诉求或正在犹豫时使用。";
            pack.tags = {"强销售", "到院推进", "报价"};
            pack.examples = {
                {"客户问价格", "她问热玛吉多少钱我想告诉她先看部位和发数然后约周六来",
                 "热玛吉价格主要看你做的部位和发数，不同方案差异会比较大。我建议你周六直接来院看一下，医生看完松弛程度后，我可以现场帮你把活动价和适合方案一起核清楚。"},
                {"客户犹豫", "她说考虑一下我想推进她到院但不要太硬",
                 "可以的，你先考虑没问题。但你这个情况只靠线上文字很难判断松弛层次，来院看一下会更省时间。你周六或者周日哪天方便？我先帮你预留一个医生面诊时间。"},
                {"看脸种草", "她发脸图了我觉得她下面部松要推胶原网和提升",
                 "从图上看，你更明显的是下面部松弛和下颌缘线条不够利落，单纯补水解决不了重点。更适合先看胶原网和提升方向，把支撑感和轮廓线做起来。你可以来院让医生看一下松弛层次，我帮你约个时间。"}};
            break;
        case PolishMode::Formal:
            pack.name = "专业医生助理";
            pack.description = "更专业、更克制，适合解释项目原理、风险边界、恢复期和医生方案。";
            pack.tags = {"专业解释", "医生助理", "安全边界"};
            pack.examples = {
                {"项目解释", "她问超声炮是不是疼我想专业一点解释然后别吓到她",
                 "超声炮做的时候会有一点热感和酸胀感，但一般都在可接受范围内。它主要是针对筋膜层和皮下组织做紧致提升，适合轻中度松弛的人。你到院后医生会先看皮肤状态，再帮你判断强度。"},
                {"风险边界", "她问做完是不是一定有效我想说别承诺但是不要太官方",
                 "效果会和你的皮肤基础、松弛程度、医生操作方案都有关系，所以不能线上直接承诺固定结果。但你这个诉求方向是可以评估的，到院看完后医生会给你更准确的方案。"},
                {"医生背书", "我想说张医生看抗衰比较细会先看松弛层次和容量",
                 "张医生做抗衰评估会比较细，会先看松弛层次、面部容量和轮廓线，再判断适合提升、填充还是联合方案。这样方案会更贴合你本身的基础。"}};
            break;
    }
    return pack;
}

}  // namespace qm::stylepacks
