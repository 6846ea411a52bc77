// Opt-outs as people write them (polite and blunt, kana and kanji, full- and half-width),
// the near-misses that must stay ordinary replies, and the answers a person has to judge.
#include <gtest/gtest.h>

#include "app/inbox/inbox.h"

using namespace voramo;
using namespace voramo::inbox;

namespace {

const std::string SUBJECT = "Re: 業務効率化のご提案（株式会社センダー）";

const char* const OPT_OUTS[] = {
    // stop / do not send / refrain
    "以後、送信をお控えください。",
    "必要ありません。もう送らないでください。",
    "貴社からのメールの受信を希望しません。",
    "ﾊｲｼﾝﾃｲｼ",
    "ｕｎｓｕｂｓｃｒｉｂｅ",
    "はいしんていしをおねがいします",
    "今後このようなメールは送らないでいただけますか。",
    "営業メールの送付はご遠慮願います。",
    "当社宛のご案内は今後一切不要です。",
    "メール配信を停止してください",
    "メール停止希望",
    "配信停止。",
    "「配信停止」でお願いします",
    "ストップしてください",
    "送付停止でお願いします",
    "お手数ですが、配信を止めていただけますでしょうか",
    "当方宛てのメール送信はやめてください",
    "いい加減にしてください。メールを止めろ",
    "このメールアドレスへの送信は停止願います",
    "もうメールしないでください",
    "迷惑なのでメールを送ってこないでください",
    "二度と連絡してこないでください",
    "営業目的のメールは今後送信しないでください",
    "今後は営業メールを送信しないようお願いいたします",
    "送るな",
    "もう送ってくるな",
    "弊社への営業活動はご遠慮ください",
    "今後の営業のご連絡はお断りいたします",
    "以降のご連絡は辞退させていただきます",
    "メールの送信を控えていただきますようお願いします",
    "恐れ入りますが、今後のご案内は差し控えていただけますと幸いです",
    "Ｅメールでのご案内はご遠慮ください",
    "営業メールお断り",
    "当社は営業メールを受け付けておりません",
    "弊社宛の営業メールは全てお断りしています",
    "営業電話・営業メールともにお断りしております",
    "お問い合わせフォームからの営業はご遠慮ください",
    // take us off a list
    "配信リストから弊社のアドレスを外してください",
    "このアドレスをリストから削除してください",
    "送信先から除外をお願いします",
    "配信対象から外してください",
    "名簿から抹消してください",
    // do not wish to receive
    "メールの受け取りを拒否します",
    "今後、貴社からのメールは受け取りたくありません",
    "受信を希望しておりません",
    "受信拒否設定をしますので、送らないでください",
    // no need for further mail
    "これ以上の連絡は不要です",
    "ご案内は今後不要です",
    "案内メール不要",
    "御社からのＤＭは不要です",
    "メールのご送付は不要でございます",
    "ご連絡不要です",
    "メール不要",
    "ご案内のメール、今後は必要ありません",
    "今後ご連絡いただく必要はございません",
    "お送りいただかなくて結構です",
    "もう結構です。今後は送らないでください",
    // subscriptions
    "メルマガ解除希望",
    "配信解除をお願いいたします",
    "配信を解除してください",
    "登録を解除してください",
    "購読停止",
    // English
    "STOP",
    "Please take us off your mailing list.",
    "Kindly remove this address from your distribution list.",
    "We do not wish to receive further emails from you.",
    "Stop sending me these.",
    "Unsubscribe me please",
    "opt-out",
    "Please do not email us again.",
    "We'd like to opt out of future communications.",
    "Please delete my email address from your database.",
    "No more emails please.",
    "I don't want to receive emails from you anymore",
    "Do not send us any more marketing.",
};

const char* const NEAR_MISSES[] = {
    // a declined offer
    "今回は見送らせていただきます。",
    "今回は見送りますが、また機会があればご連絡ください。",
    "興味がありません。",
    "資料は不要です。",
    "ご案内ありがとうございます。社内で検討いたします。",
    // a redirect to another contact
    "担当が変わりましたので、今後は鈴木（suzuki@client.co.jp）宛にご連絡ください。",
    "本件は総務部の田中が担当です。今後のご連絡は田中までお願いします。",
    "担当者宛てのメールは、今後 info@client.co.jp にお送りください。",
    // refusing calls, visits and the like only
    "お電話でのご連絡はご遠慮ください。メールでお願いいたします。",
    "営業電話はお断りしております。",
    "電話営業はお断りしていますが、資料はメールでお送りください。",
    "飛び込み営業はご遠慮ください。",
    "FAXでの営業はお断りしております。",
    "訪問によるご案内はご遠慮ください。",
    "個人宛のご連絡はご遠慮ください。",
    "営業時間外のご連絡はご遠慮ください。",
    "添付ファイルの送付はご遠慮ください。",
    // our own footer quoted without marks, and other notices about how to stop
    "今後この件でのご連絡が不要な場合は、本メールへ「配信停止」とご返信ください。以後お送りいたしません。",
    "配信停止のご連絡先: sales@sender.co.jp",
    "配信停止をご希望の方は、こちらからお手続きください。",
    "メールマガジンの配信停止はこちら: https://example.jp/stop",
    "If you no longer wish to receive these emails, click here to unsubscribe.",
    "To unsubscribe, reply with STOP.",
    "You can opt out at any time.",
    // stop words that ask for something else
    "配信停止は希望しません。今後ともよろしくお願いします。",
    "配信を止めないでください。引き続き情報をいただきたいです。",
    "サーバの不具合でメール送信を停止しておりました。",
    "先週はメールの配信を一時停止していました。",
    "停止した件でご相談があります。",
    "サービス停止のお知らせを拝見しました。",
    "メール配信システムの停止について",
    "今後不要になった備品は処分します。",
    "在庫の配信データを削除しました。",
    // no need for a reply, feel free to write
    "ご返信は不要です。",
    "お返事は不要です。",
    "ご遠慮なくご連絡ください。",
    "また何かあればご連絡ください。",
    "資料の送付をお願いします。",
    "今後ともよろしくお願いいたします。",
    "迷惑メールフォルダに入っていました。",
    "ご迷惑をおかけして申し訳ございません。",
    "このメールは送信専用です。",
    "Please don't hesitate to contact us.",
    "Please stop by our office next week.",
    "We will stop by your booth.",
};

const char* const UNSURE[] = {
    "不要です。", "結構です。", "迷惑です。", "ご提案は結構です。", "しつこいです。", "もういいです。", "スパムですか？",
};

}  // namespace

TEST(OptOutTable, PhrasingsPeopleUse) {
  size_t missed = 0;
  for (const char* text : OPT_OUTS) {
    const auto f = find_opt_out(SUBJECT, text);
    EXPECT_EQ(f.level, OptOutLevel::Yes) << text;
    missed += f.level != OptOutLevel::Yes;
  }
  EXPECT_GE(std::size(OPT_OUTS), 60u);
  RecordProperty("opt_outs", static_cast<int>(std::size(OPT_OUTS)));
  RecordProperty("missed", static_cast<int>(missed));
}

TEST(OptOutTable, NearMissesStayReplies) {
  for (const char* text : NEAR_MISSES) {
    const auto f = find_opt_out(SUBJECT, text);
    EXPECT_EQ(f.level, OptOutLevel::None) << text << " -> " << f.phrase;
  }
  EXPECT_GE(std::size(NEAR_MISSES), 40u);
}

TEST(OptOutTable, TerseOrAngryAnswersGoToAPerson) {
  for (const char* text : UNSURE) EXPECT_EQ(find_opt_out(SUBJECT, text).level, OptOutLevel::Unsure) << text;
  // The same words inside a longer answer about the offer are an ordinary decline.
  EXPECT_EQ(find_opt_out(SUBJECT, "ご提案いただいたサービスは、現時点では社内に同様の仕組みがあるため不要です。またの機会にお願いします。").level,
            OptOutLevel::None);
}

TEST(OptOutTable, SubjectCountsAndNormalisationIsSharedWithPatterns) {
  EXPECT_EQ(find_opt_out("Re: 配信停止希望", "").level, OptOutLevel::Yes);
  EXPECT_EQ(find_opt_out("ＵＮＳＵＢＳＣＲＩＢＥ", "").level, OptOutLevel::Yes);
  // Width, case and kana fold into one form; blank lines keep sentences apart.
  EXPECT_EQ(fold("ﾊｲｼﾝ ﾃｲｼ　ＡＢＣ"), "はいしんていしabc");
  EXPECT_EQ(fold("一行目\n\n二行目\n三行目"), "一行目。二行目三行目");
}
