#include "medical/industry_packs.hpp"

#include <array>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/store_json/store_file.hpp"

namespace qm::medical {

using namespace qm::text;

namespace {

struct StarterFile {
    int folder;  // 1..8
    std::string_view name;
    std::string_view text;  // every line ends with a line feed
};

struct PackTexts {
    std::string_view id, name, tagline, description, knowledge_note, generation_note;
    std::array<std::string_view, 8> folders;
    std::string_view readme;
};

constexpr PackTexts kMedical{
    "medical_ip",
    "医美IP包",
    "医美咨询、看脸建议、项目种草和到院转化",
    "默认行业包，适合医美机构咨询师、医生IP和医美私域销售。",
    "价目表、医生/项目/门店说明、看脸模板、标准回复和医美 SOP。",
    "开头说“帮我…”时，会按医美咨询师口吻生成客户回复、口播稿、小红书笔记或看脸建议。",
    {"01_标准价目表", "02_医生项目门店说明", "03_看脸建议模板", "04_热词术语", "05_标准回复话术",
     "06_客户IP档案与口播稿模板", "07_小红书笔记模板", "08_行业回复SOP"},
    "医美IP包学习知识库\n"
    "\n"
    "1. 价目表请放到 01_标准价目表，建议使用 CSV 或 Excel。\n"
    "2. 医生、项目、门店说明请放到 02_医生项目门店说明，建议使用 TXT。\n"
    "3. 看脸建议模板请放到 03_看脸建议模板，建议每个模板一个 TXT。\n"
    "4. 热词术语请放到 04_热词术语，也可以直接在软件设置的热词页添加。\n"
    "5. 标准回复话术请放到 05_标准回复话术。\n"
    "6. 客户IP档案、口播稿模板请放到 06_客户IP档案与口播稿模板。\n"
    "7. 小红书笔记、素人种草笔记模板请放到 07_小红书笔记模板。\n"
    "8. 行业 Skill、咨询 SOP、项目知识框架请放到 08_行业回复SOP。\n"
    "9. 价格、医生、项目禁忌等事实信息必须以资料为准，不要只靠模板话术。\n",
};

constexpr PackTexts kNewMedia{
    "new_media_ip",
    "新媒体IP包",
    "实体店老板、知识付费博主、个人IP内容生产",
    "适合把老板/主理人/讲师的话，变成朋友圈、小红书、口播稿、私域回复和成交话术。",
    "IP档案、产品/课程说明、套餐价格、客户案例、朋友圈模板、小红书模板和口播脚本 SOP。",
    "开头说“帮我…”时，会按当前 IP 人设生成内容、回复客户、介绍产品/课程或写短视频口播。",
    {"01_价格套餐表", "02_品牌产品课程门店说明", "03_图片与内容方向模板", "04_热词术语", "05_私域回复与成交话术",
     "06_IP档案与口播朋友圈模板", "07_小红书探店笔记模板", "08_内容成交SOP"},
    "新媒体IP包学习知识库\n"
    "\n"
    "1. 产品、课程、服务价格请放到 01_价格套餐表，建议使用 CSV 或 Excel。\n"
    "2. 实体店、账号、产品、课程、服务说明请放到 02_品牌产品课程门店说明。\n"
    "3. 选题诊断、封面标题、图片解读、内容方向模板请放到 03_图片与内容方向模板。\n"
    "4. 品牌词、产品名、课程名、行业黑话、常用人名请放到 04_热词术语。\n"
    "5. 私域回复、成交话术、异议处理、评论区回复请放到 05_私域回复与成交话术。\n"
    "6. IP档案、朋友圈模板、短视频口播模板请放到 06_IP档案与口播朋友圈模板。\n"
    "7. 小红书笔记、素人种草笔记、探店笔记模板请放到 07_小红书探店笔记模板。\n"
    "8. 行业 Skill、内容 SOP、成交 SOP、直播 SOP 请放到 08_内容成交SOP。\n"
    "9. 客户案例、成交数据、价格和履历必须以资料为准，不要让 AI 编造。\n",
};

constexpr StarterFile kMedicalStarters[] = {
    {1, "标准价目表模板.csv",
     "项目名称,规格,原价,活动价,有效期,是否可直接报价,报价话术\n"
     "项目名称示例,规格示例,待填写,待填写,YYYY-MM-DD,是/否,这里填写可对外报价话术\n"},
    {2, "项目说明模板.txt",
     "项目名称：热玛吉\n"
     "适合诉求：轻中度松弛、轮廓线不清晰、胶原流失、下颌缘松。\n"
     "沟通重点：先解释适合方向，再引导到院评估部位和发数。\n"
     "禁止表达：不承诺一定年轻几岁，不承诺同款效果，不替医生下最终诊断。\n"},
    {2, "医生说明模板.txt",
     "医生姓名：请填写真实医生姓名\n"
     "职务：请填写真实职务\n"
     "擅长：请填写真实擅长方向。\n"
     "可对外表达：请填写经过机构确认、可以发给客户的话术。\n"},
    {3, "看脸模板_弱销售.txt",
     "从图上看，主要先看面部支撑感、下颌缘线条和皮肤紧致度。可以给客户一个初步方向，但语气不要下最终结论。结尾轻轻引导到院面诊。\n"},
    {3, "看脸模板_中销售.txt",
     "从图上看，要更直接给出适合方向，例如胶原提升、轮廓紧致、面中支撑。先讲为什么，再讲项目方向，最后推进预约到院。\n"},
    {3, "看脸模板_强销售.txt",
     "从图上看，要一针见血指出松弛、垮、轮廓不清晰等核心问题，用专业但像真人的语气种草提升类项目。安全尾巴压短，不要写成免责声明。\n"},
    {4, "医美热词示例.txt",
     "热玛吉\n超声炮\nFotona\nM22\n嗨体\n乔雅登\n濡白天使\n少女针\n胶原网\n下颌缘\n苹果肌\n法令纹\n泪沟\n轮廓固定\n"},
    {5, "标准回复话术模板.txt",
     "场景：客户问价格\n"
     "目标：先给可报价范围或活动方向，再引导到院核方案。\n"
     "话术：这个项目目前有活动价，不过要看你具体做的部位和强度。我先帮你把大概方向核一下，你方便的话也可以约个时间到院，医生看完方案和价格会更准。\n"
     "禁止表达：不要编造资料里没有的价格，不承诺效果。\n"},
    {6, "口播稿模板_医美种草.txt",
     "结构：开头抓痛点 -> 讲一个真实咨询场景 -> 点出项目方向 -> 给选择建议 -> 结尾引导咨询或到院。\n"
     "风格：像真人咨询师口播，不要像科普论文；句子短，有节奏，有画面感。\n"
     "要求：不编造案例、不承诺效果，价格和医生信息只引用资料。\n"},
    {7, "小红书素人笔记模板.txt",
     "结构：标题 2-3 个 -> 正文 300-600 字 -> 适合人群 -> 注意事项 -> 话题标签。\n"
     "风格：素人分享感，少广告腔；先说困扰，再说选择逻辑和体验感。\n"
     "要求：不编造亲身经历、不承诺效果，医生、价格、项目事实只引用资料。\n"},
    {8, "行业回复SOP模板.txt",
     "用途：把机构自己的咨询 SOP、行业 Skill、项目知识框架、话术边界放在这里。\n"
     "适用：帮我回复客户、帮我回答医学问题、帮我介绍医生/机构/项目、帮我生成口播稿或小红书笔记。\n"
     "边界：优化模式不会调用这里回答问题；只有“帮我……”类生成任务才会检索这里。\n"
     "建议格式：核心目标、客户阶段、项目类型、回复结构、禁忌表达、推荐下一步。\n"},
};

constexpr StarterFile kNewMediaStarters[] = {
    {1, "价格套餐表模板.csv",
     "名称,类型,规格/课时/服务内容,原价,活动价,套餐价,有效期,是否可直接报价,报价话术\n"
     "主推服务示例,服务,待填写,待填写,待填写,待填写,YYYY-MM-DD,是/否,先按你的需求判断适合哪一档，再给你具体报价\n"},
    {2, "品牌产品课程说明模板.txt",
     "名称：\n"
     "类型：实体店项目 / 产品 / 课程 / 咨询服务\n"
     "适合人群：\n"
     "核心卖点：\n"
     "交付方式：\n"
     "禁止表达：不编造效果、收入、成交数据、客户反馈或权威背书。\n"},
    {3, "图片内容方向模板.txt",
     "用途：客户发截图、海报、店铺照片、作品图或账号内容时，帮老板提炼可发文案方向。\n"
     "输出：先判断图片核心卖点/问题，再给朋友圈、小红书或口播角度，最后给自然行动引导。\n"
     "边界：不要假装知道图片外的信息，不编造数据和客户反馈。\n"},
    {4, "新媒体IP热词示例.txt",
     "私域\n转化\n种草\n探店\n主理人\n老板IP\n知识付费\n课程交付\n直播间\n朋友圈\n小红书\n口播稿\n选题\n标题钩子\n成交话术\n用户痛点\n"},
    {5, "私域成交话术模板.txt",
     "场景：客户问价格或套餐\n"
     "目标：先判断需求，再给适合档位或引导咨询/到店/领取资料。\n"
     "话术：你这个情况先别急着选最贵的，我先按你的需求帮你判断适合哪一档。如果只是想先试试，可以从入门款开始；如果想系统解决，就更适合套餐。\n"
     "禁止表达：不要编造资料里没有的价格、名额、案例和承诺。\n"},
    {6, "朋友圈模板_老板IP.txt",
     "结构：今天遇到的真实场景 -> 我的判断 -> 给客户/同行一个建议 -> 轻行动。\n"
     "风格：像老板本人发朋友圈，有经验、有观点，不像广告文。\n"
     "要求：不编造成交截图、不夸大效果、不假装亲身经历。\n"},
    {6, "口播稿模板_知识付费.txt",
     "结构：反常识开头 -> 说一个常见误区 -> 给 3 个判断标准 -> 引导评论/私信/领取资料。\n"
     "风格：像老师直接讲重点，句子短，有节奏，有观点。\n"
     "要求：不编造收入、学员案例和结果承诺。\n"},
    {7, "小红书素人笔记模板.txt",
     "结构：标题 3 个 -> 正文 400-800 字 -> 适合人群 -> 选择建议 -> 标签。\n"
     "风格：真实分享感，少广告腔；先讲具体困扰，再讲选择逻辑。\n"
     "要求：不假装体验未发生的事，不编造价格、数据、案例和客户反馈。\n"},
    {8, "内容成交SOP模板.txt",
     "用途：把实体店、知识付费、个人IP的内容 SOP 和成交 SOP 放在这里。\n"
     "适用：帮我写朋友圈、帮我写口播稿、帮我写小红书、帮我回复客户、帮我介绍产品/课程/门店。\n"
     "边界：优化模式不会调用这里回答问题；只有“帮我……”类生成任务才会检索这里。\n"
     "建议格式：目标用户、核心痛点、主推服务、成交动作、禁忌表达、常见异议、案例边界。\n"},
};

constexpr MedicalKnowledgeSection kMedicalSections[] = {
    {"reply_persona", "回复人设介绍", "填写希望账号回复时呈现的人设与表达偏好。", "05_标准回复话术/回复人设介绍.txt", ""},
    {"project_features", "项目特色", "填写机构项目的特色、优势与适合的需求。", "02_医生项目门店说明/项目特色.txt", ""},
    {"main_projects", "主推项目", "填写机构当前主推的项目与相关信息。", "02_医生项目门店说明/主推项目.txt", ""},
    {"price_table", "项目价格表", "填写项目名称、规格与当前有效价格。", "01_标准价目表/项目价格表.csv", ""},
    {"recovery_advice", "恢复建议", "填写项目后的恢复与护理建议。", "02_医生项目门店说明/恢复建议.txt", ""},
    {"clinic_contact", "机构介绍和联系方式", "填写机构介绍、地址、营业时间与联系方式。",
     "02_医生项目门店说明/机构介绍和联系方式.txt", ""},
    {"doctors", "医生资料", "填写医生姓名、职务、擅长方向与公开介绍。", "02_医生项目门店说明/医生资料.txt", ""},
    {"new_terms", "新潮词汇", "填写账号常用的新词、项目别称与表达习惯。", "04_热词术语/新潮词汇.txt", ""},
    {"standard_qa_library", "标准问答库", "按问题和回答维护常见咨询内容。", "05_标准回复话术/标准问答库.json", ""},
    {"consultation_skill", "其他规则", "账号的低优先级业务偏好，不能覆盖服务端统一规则。", "08_行业回复SOP/行业回复SOP.txt", ""},
};

constexpr MedicalKnowledgeSection kNewMediaSections[] = {
    {"ip_profile", "IP 档案", "老板/主理人/讲师的人设、定位、目标客群和禁忌表达。", "06_IP档案与口播朋友圈模板/IP档案.txt",
     "IP身份：\n主营业务：实体店 / 知识付费 / 服务咨询 / 其他\n目标人群：\n内容定位：\n"
     "表达性格：真实、专业、有观点、有温度。\n禁忌表达：不编造履历、案例、收入、效果和客户反馈。\n"},
    {"reply_persona", "私域回复人设", "微信回复、评论回复、私域成交时希望呈现的性格。", "05_私域回复与成交话术/私域回复人设.txt",
     "回复人设：像懂业务的老板/主理人本人，直接、真诚、有判断。\n"
     "成交边界：先帮客户判断适不适合，再推进咨询、到店、下单、预约或领取资料。\n"
     "说话习惯：短句、微信感、少模板腔；不要一上来硬广，也不要一直中立解释。\n"},
    {"consultation_skill", "内容成交 SOP / Skill", "可粘贴行业 Skill、内容 SOP、成交 SOP、直播 SOP，供“帮我生成”检索参考。",
     "08_内容成交SOP/内容成交SOP.txt",
     "核心目标：把粗糙想法变成有钩子、有观点、有转化动作的内容或私域回复。\n"
     "内容原则：先抓痛点/场景，再给判断/方法，最后给一个自然行动。\n"
     "事实边界：价格、套餐、课程、门店、案例、数据、履历和承诺必须来自资料或用户原话。\n"
     "私域回复结构：先共情或确认需求 -> 给判断 -> 给下一步动作。\n"
     "口播结构：开头钩子 -> 痛点/反常识 -> 方法/案例 -> 行动引导。\n"
     "小红书结构：标题 -> 开头场景 -> 核心观点 -> 具体建议 -> 轻行动。\n"
     "禁止表达：假装亲身经历、编造收入、编造成交截图、夸大效果、制造过度焦虑。\n"},
    {"xhs_style", "小红书笔记风格", "素人笔记、探店笔记、知识博主笔记的口吻要求。", "07_小红书探店笔记模板/小红书笔记风格.txt",
     "笔记风格：真实、有场景、有观点，少硬广；先说困扰或发现，再说选择逻辑和体验/方法。\n"
     "语言要求：标题抓痛点，正文有画面感，少空话，结尾自然引导私信、到店、领取资料或预约。\n"
     "禁忌表达：不假装已体验未发生的事，不编造案例、价格、数据和客户反馈。\n"},
    {"xhs_template", "小红书笔记模板", "标题、正文结构、标签和篇幅要求。", "07_小红书探店笔记模板/小红书笔记模板.txt",
     "结构：标题 3 个 -> 正文 400-800 字 -> 适合人群 -> 行动引导 -> 标签。\n"
     "标题：痛点型 / 反常识型 / 结果型各 1 个。\n"
     "正文：开头讲场景，中间讲判断和方法，后面给选择建议。\n"
     "标签：按城市、行业、产品、场景和人群组合，不堆无关标签。\n"},
    {"project_features", "产品/课程/服务特色", "主推产品、课程或服务的卖点、适合人群、禁止表达。",
     "02_品牌产品课程门店说明/产品课程服务特色.txt",
     "名称：\n类型：产品 / 课程 / 服务 / 到店项目\n核心卖点：\n适合人群：\n解决问题：\n沟通重点：\n"
     "禁止表达：不编造效果、销量、收入、案例和数据。\n"},
    {"main_projects", "主推产品/课程/服务", "当前重点成交和重点种草的产品、课程或服务清单。",
     "02_品牌产品课程门店说明/主推产品课程服务.txt",
     "主推项：\n1. 名称：\n   适合人群：\n   推荐理由：\n   成交动作：私信 / 到店 / 预约 / 下单 / 领取资料\n"},
    {"price_table", "价格套餐表", "价格、套餐、活动最敏感，建议严格按表格字段填写。", "01_价格套餐表/价格套餐表.csv",
     "名称,类型,规格/课时/服务内容,原价,活动价,套餐价,有效期,是否可直接报价,报价话术\n"
     "示例产品,服务,待填写,待填写,待填写,待填写,YYYY-MM-DD,否,价格需要按需求或套餐确认，我可以先帮你看适合哪一档\n"},
    {"recovery_advice", "交付/售后/使用建议", "购买后交付流程、使用建议、售后边界。",
     "02_品牌产品课程门店说明/交付售后使用建议.txt",
     "名称：\n交付方式：\n使用建议：\n售后范围：\n不包含内容：\n需要人工确认的情况：\n"
     "禁止表达：不承诺资料里没有的结果和服务。\n"},
    {"clinic_contact", "品牌/门店/账号介绍和联系方式", "品牌定位、门店地址、账号介绍、联系方式、购买/预约流程。",
     "02_品牌产品课程门店说明/品牌门店账号介绍和联系方式.txt",
     "品牌/账号介绍：\n门店地址：\n营业时间：\n联系方式：\n购买/预约流程：\n可对外表达：\n"
     "禁止表达：不编造获奖、规模、年限、资质或合作方。\n"},
    {"doctors", "主理人/讲师/专家资料", "主理人、讲师、顾问、专家的真实履历和可对外介绍。",
     "02_品牌产品课程门店说明/主理人讲师专家资料.txt",
     "姓名/称呼：\n角色：老板 / 主理人 / 讲师 / 顾问 / 专家\n擅长方向：\n真实履历：\n可对外介绍：\n"
     "禁止表达：不夸大履历，不编造头衔、收入、案例或背书。\n"},
};

const PackTexts& pack(bool new_media) { return new_media ? kNewMedia : kMedical; }

// The file that names the chosen pack.
struct ActiveIndustryPackState {
    std::string active_pack_id;
};

}  // namespace
}  // namespace qm::medical

namespace qm::store_json {

template <>
struct RecordFields<medical::ActiveIndustryPackState> {
    static constexpr std::string_view name = "ActiveIndustryPackState";
    template <class Record, class Visit>
    static void each(Record& s, Visit&& field) {
        field("activePackId", s.active_pack_id);
    }
};

}  // namespace qm::store_json

namespace qm::medical {
namespace {

json::Result<ActiveIndustryPackState> read_active_state(json::Reader& r) {
    return store_json::read_record<ActiveIndustryPackState>(r);
}

}  // namespace

fs::path section_file_path(const fs::path& pack_folder, const MedicalKnowledgeSection& section) {
    fs::path p = pack_folder;
    for (auto part : split(section.file, '/')) p /= std::string(part);
    return p;
}

std::span<const MedicalKnowledgeSection> medical_knowledge_sections() { return kMedicalSections; }
std::span<const MedicalKnowledgeSection> new_media_knowledge_sections() { return kNewMediaSections; }

std::string_view pack_section_folder(bool new_media, int number) { return pack(new_media).folders[number - 1]; }

IndustryPackInfo industry_pack_info(bool new_media, bool active) {
    const auto& p = pack(new_media);
    return {std::string(p.id),          std::string(p.name),           std::string(p.tagline),
            std::string(p.description), std::string(p.knowledge_note), std::string(p.generation_note),
            active};
}

bool load_active_industry_pack(const Workspace& ws) {
    auto root = ws.knowledge_root_dir();
    if (!root) return false;
    auto text = read_store_text(*root / std::string(kActivePackFileName));
    if (!text || !*text) return false;
    auto state = json::read_text(**text, &read_active_state);
    return state && trim(state->active_pack_id) == kNewMediaPackId;
}

TextStatus write_if_missing(const fs::path& path, std::string_view text) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (!ec && fs::exists(status)) return {};
    // Created or truncated, flushed, in one piece.
    auto written = write_file_atomically(path, text);
    if (!written) return failure(os_error_text(written.error().code()));
    return {};
}

TextStatus ensure_knowledge_section_files(const fs::path& pack_folder, bool new_media) {
    for (const auto& row : new_media ? new_media_knowledge_sections() : medical_knowledge_sections()) {
        fs::path file = section_file_path(pack_folder, row);
        std::error_code ec;
        create_private_dirs(file.parent_path(), ec);
        if (ec) return failure(os_error_text(ec));
        if (auto ok = write_if_missing(file, row.starter); !ok) return ok;
    }
    return {};
}

Result<fs::path> prepare_industry_pack_folder(const Workspace& ws, bool new_media) {
    auto root = ws.knowledge_root_dir();
    if (!root) return root;
    fs::path folder = new_media ? *root / std::string(kNewMediaPackFolder) : *root;
    std::error_code ec;
    create_private_dirs(folder, ec);
    if (ec) return failure(os_error_text(ec));
    const auto& p = pack(new_media);
    for (auto sub : p.folders) {
        create_private_dirs(folder / std::string(sub), ec);
        if (ec) return failure(os_error_text(ec));
    }
    if (auto ok = write_if_missing(folder / "使用说明.txt", p.readme); !ok) return failure(ok.error());
    std::span<const StarterFile> starters = new_media ? std::span<const StarterFile>(kNewMediaStarters)
                                                      : std::span<const StarterFile>(kMedicalStarters);
    for (const auto& s : starters) {
        auto ok = write_if_missing(folder / std::string(p.folders[s.folder - 1]) / std::string(s.name), s.text);
        if (!ok) return failure(ok.error());
    }
    if (auto ok = ensure_knowledge_section_files(folder, new_media); !ok) return failure(ok.error());
    return folder;
}

Result<fs::path> prepare_active_industry_pack_folder(const Workspace& ws) {
    auto medical = prepare_industry_pack_folder(ws, false);
    if (!medical) return medical;
    auto new_media = prepare_industry_pack_folder(ws, true);
    if (!new_media) return new_media;
    return load_active_industry_pack(ws) ? new_media : medical;
}

KnowledgeRootInfo knowledge_root_info(const fs::path& folder, bool new_media) {
    const auto& p = pack(new_media);
    return {utf::sanitize_utf8(folder.string()), std::string(p.id), std::string(p.name)};
}

std::string industry_packs_json(bool new_media_active) {
    json::Writer w;
    w.begin_array();
    for (bool nm : {false, true}) {
        auto info = industry_pack_info(nm, nm == new_media_active);
        w.begin_object()
            .field("id", info.id)
            .field("name", info.name)
            .field("tagline", info.tagline)
            .field("description", info.description)
            .field("knowledgeNote", info.knowledge_note)
            .field("generationNote", info.generation_note)
            .field("active", info.active)
            .end_object();
    }
    w.end_array();
    return w.take();
}

std::string knowledge_root_info_json(const KnowledgeRootInfo& info) {
    json::Writer w;
    w.begin_object()
        .field("root", info.root)
        .field("activePackId", info.active_pack_id)
        .field("activePackName", info.active_pack_name)
        .end_object();
    return w.take();
}

TextStatus save_active_industry_pack(const Workspace& ws, bool new_media) {
    auto root = ws.knowledge_root_dir();
    if (!root) return failure(root.error());
    std::error_code ec;
    create_private_dirs(*root, ec);
    if (ec) return failure(os_error_text(ec));
    json::Writer w(json::Layout::Pretty);
    store_json::write_record(w, ActiveIndustryPackState{std::string(pack(new_media).id)});
    auto readable = [](std::string_view text) { return json::read_text(text, &read_active_state).has_value(); };
    return save_store_bytes(*root / std::string(kActivePackFileName), w.text(), readable);
}

}  // namespace qm::medical
