// The fixed vocabularies: prefectures and regions, industries and their name keywords, size
// buckets, corporation types, tones, send priorities and result counts. Constant for the life
// of the program; safe to read from any thread.
//
// The tables are inline variables so that they are initialised before any global of another
// unit that includes this header (a schema's defaults, a provider's table) reads them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace voramo::refdata {

struct Region {
  std::string name;
  std::vector<std::string> prefectures;  // in code order
};

struct IndustryKeywords {
  std::string industry;
  std::vector<std::string> keywords;
};

struct SizeBucket {
  std::string key;
  std::string label;
  std::optional<long long> min, max;  // employee counts, both ends included; nullopt where open
};

struct CorpType {
  std::string code;  // three digits
  std::string label;
};

struct SendPriority {
  std::string key;
  std::string label;
};

// Accepted by the search as a region without being one of the eight.
inline constexpr const char* WHOLE_COUNTRY = "全国";
inline constexpr int MAX_RESULTS = 500;

// The eight regions in their order, each with its prefectures in code order; their lists
// joined give PREFECTURES (the 47 in JIS X 0401 code order, code = index + 1).
// INDUSTRY_KEYWORDS covers every industry except "その他", in INDUSTRIES order.
inline const std::vector<Region> REGIONS = {
    {"北海道", {"北海道"}},
    {"東北", {"青森県", "岩手県", "宮城県", "秋田県", "山形県", "福島県"}},
    {"関東", {"茨城県", "栃木県", "群馬県", "埼玉県", "千葉県", "東京都", "神奈川県"}},
    {"中部", {"新潟県", "富山県", "石川県", "福井県", "山梨県", "長野県", "岐阜県", "静岡県", "愛知県"}},
    {"近畿", {"三重県", "滋賀県", "京都府", "大阪府", "兵庫県", "奈良県", "和歌山県"}},
    {"中国", {"鳥取県", "島根県", "岡山県", "広島県", "山口県"}},
    {"四国", {"徳島県", "香川県", "愛媛県", "高知県"}},
    {"九州・沖縄", {"福岡県", "佐賀県", "長崎県", "熊本県", "大分県", "宮崎県", "鹿児島県", "沖縄県"}},
};

inline std::vector<std::string> _join_regions() {
  std::vector<std::string> out;
  for (const auto& r : REGIONS) out.insert(out.end(), r.prefectures.begin(), r.prefectures.end());
  return out;
}

inline const std::vector<std::string> PREFECTURES = _join_regions();

inline const std::map<int, std::string> PREF_BY_CODE = [] {
  std::map<int, std::string> m;
  for (size_t i = 0; i < PREFECTURES.size(); ++i) m.emplace(static_cast<int>(i + 1), PREFECTURES[i]);
  return m;
}();

inline const std::map<std::string, int, std::less<>> CODE_BY_PREF = [] {
  std::map<std::string, int, std::less<>> m;
  for (size_t i = 0; i < PREFECTURES.size(); ++i) m.emplace(PREFECTURES[i], static_cast<int>(i + 1));
  return m;
}();

inline const std::vector<std::string> INDUSTRIES = {
    "IT・ソフトウェア", "SaaS", "AI", "Web制作", "システム開発", "通信", "製造", "機械", "電子部品",
    "自動車", "建設", "不動産", "物流", "運輸", "倉庫", "小売", "EC", "卸売", "商社", "食品", "飲食",
    "宿泊", "旅行", "金融", "保険", "士業", "人材", "教育", "医療", "介護", "福祉", "美容", "広告",
    "マーケティング", "メディア", "エンターテインメント", "スポーツ", "農業", "水産", "エネルギー",
    "環境", "自治体", "団体", "その他",
};

inline const std::vector<IndustryKeywords> INDUSTRY_KEYWORDS = {
    {"IT・ソフトウェア", {"システム", "ソフト", "テック", "デジタル", "IT", "コンピュータ", "情報システム"}},
    {"SaaS", {"SaaS", "クラウド"}},
    {"AI", {"AI", "人工知能", "機械学習"}},
    {"Web制作", {"ウェブ", "Web", "ホームページ"}},
    {"システム開発", {"システム開発", "ソリューション"}},
    {"通信", {"通信", "テレコム", "モバイル"}},
    {"製造", {"製作所", "製造", "工業", "製鋼", "工機"}},
    {"機械", {"機械", "機工", "マシン"}},
    {"電子部品", {"電子", "電機", "エレクトロ"}},
    {"自動車", {"自動車", "モータース", "カー"}},
    {"建設", {"建設", "工務店", "建築", "土木", "設備工業"}},
    {"不動産", {"不動産", "住宅", "ハウス", "リアルエステート", "地所"}},
    {"物流", {"物流", "ロジ"}},
    {"運輸", {"運輸", "運送", "配送", "交通"}},
    {"倉庫", {"倉庫"}},
    {"小売", {"ストア", "商店", "販売", "リテール"}},
    {"EC", {"EC", "通販", "オンラインショップ"}},
    {"卸売", {"卸", "問屋"}},
    {"商社", {"商事", "商会", "貿易", "物産"}},
    {"食品", {"食品", "製菓", "食糧", "醸造", "乳業", "水産加工"}},
    {"飲食", {"レストラン", "フード", "居酒屋", "食堂", "ダイニング", "カフェ"}},
    {"宿泊", {"ホテル", "旅館", "リゾート"}},
    {"旅行", {"旅行", "ツーリスト", "トラベル"}},
    {"金融", {"銀行", "信用金庫", "証券", "リース", "ファイナンス", "信販"}},
    {"保険", {"保険"}},
    {"士業",
     {"法律事務所", "弁護士", "会計事務所", "会計", "税理士", "社会保険労務士", "社労士", "行政書士", "司法書士",
      "特許事務所", "弁理士", "監査法人"}},
    {"人材", {"人材", "スタッフ", "派遣", "キャリア", "リクルート"}},
    {"教育", {"学園", "学院", "教育", "スクール", "ゼミナール", "塾"}},
    {"医療", {"医療", "病院", "クリニック", "薬品", "製薬", "調剤"}},
    {"介護", {"介護", "ケア"}},
    {"福祉", {"福祉"}},
    {"美容", {"美容", "エステ", "ビューティ", "サロン", "化粧品"}},
    {"広告", {"広告", "アドバタイジング", "宣伝"}},
    {"マーケティング", {"マーケティング", "プロモーション"}},
    {"メディア", {"メディア", "出版", "新聞", "放送", "印刷"}},
    {"エンターテインメント", {"エンタテインメント", "エンターテインメント", "娯楽", "音楽", "映像"}},
    {"スポーツ", {"スポーツ", "フィットネス", "ジム"}},
    {"農業", {"農園", "農産", "ファーム", "農業"}},
    {"水産", {"水産", "漁業"}},
    {"エネルギー", {"電力", "ガス", "石油", "エネルギー", "燃料", "太陽光"}},
    {"環境", {"環境", "リサイクル", "清掃", "廃棄物"}},
    {"自治体", {"市役所", "町役場", "村役場", "県庁"}},
    {"団体", {"組合", "協会", "財団", "社団", "連合会", "商工会"}},
};

inline const std::vector<SizeBucket> SIZE_BUCKETS = {
    {"individual", "個人事業・小規模", 0, 0},
    {"1-9", "従業員1～9人", 1, 9},
    {"10-49", "従業員10～49人", 10, 49},
    {"50-99", "従業員50～99人", 50, 99},
    {"100-299", "従業員100～299人", 100, 299},
    {"300-999", "従業員300～999人", 300, 999},
    {"1000+", "従業員1,000人以上", 1000, std::nullopt},
    {"unknown", "規模不明", std::nullopt, std::nullopt},
};

inline const std::vector<CorpType> CORP_TYPES = {
    {"101", "国の機関"}, {"201", "地方公共団体"}, {"301", "株式会社"}, {"302", "有限会社"},
    {"303", "合名会社"}, {"304", "合資会社"},     {"305", "合同会社"}, {"399", "その他の設立登記法人"},
    {"401", "外国会社等"}, {"499", "その他"},
};

inline const std::vector<std::string> BUSINESS_CORP_TYPES = {"301", "302", "303", "304", "305", "399"};

inline const std::vector<std::string> TONES = {"丁寧", "簡潔", "親しみやすい", "経営者向け", "担当者向け", "課題提起型", "事例紹介型"};

inline const std::vector<SendPriority> SEND_PRIORITIES = {
    {"email_first", "メール優先"},
    {"form_first", "問い合わせフォーム優先"},
    {"email_only", "メールのみ"},
    {"form_only", "問い合わせフォームのみ"},
    {"manual", "企業ごとに手動指定"},
};

inline const std::vector<int> RESULT_COUNTS = {10, 25, 50, 100, 200, 300, 400, 500};

// Membership tests over the lists above.
bool is_prefecture(std::string_view name);
bool is_industry(std::string_view label);
bool is_size_bucket(std::string_view key);
bool is_corp_type(std::string_view code);
bool is_tone(std::string_view tone);
bool is_priority(std::string_view key);
// The region's prefectures, or nullptr when `name` is not one of the eight regions.
const std::vector<std::string>* region_prefectures(std::string_view name);
// The prefecture's code 1..47, or nullopt.
std::optional<int> pref_code(std::string_view name);

// Bucket key for an employee count: "unknown" when absent or negative.
std::string size_bucket_for(std::optional<long long> employees);

// Industries suggested by a company name, best (longest matching keyword) first; ties keep
// table order. A guess, never a fact.
std::vector<std::string> guess_industries(std::string_view name);

// JSON forms for the reference-data answer.
Json regions_json();       // {region: [prefectures...]} in region order
Json size_buckets_json();  // [{key, label, min, max}]
Json corp_types_json();    // {code: label}
Json priorities_json();    // [{key, label}]

}  // namespace voramo::refdata
