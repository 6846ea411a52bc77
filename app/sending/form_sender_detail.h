// Steps of the contact-form sender, exposed for their tests. Nothing outside formsender*.cpp
// and the tests uses these.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sending/form_sender.h"

#include "platform/cdp.h"

namespace voramo::formsender {

std::string _text(const std::string& html);
bool _looks_like_confirm(const std::string& html);
// Text as compared with what we typed: white space removed, full-width ASCII and half-width
// katakana folded to their usual widths, ASCII lower-cased. Pages collapse, break and convert
// what they echo; this undoes the differences that matter.
std::string _normalized(std::string_view text);
// The wording by which a page says the message arrived, or absent (near misses such as
// 送信完了後 or 受付時間 do not count).
std::optional<std::string> _success_wording(const std::string& text);
// How often each success wording occurs in the text, in table order.
std::vector<size_t> _success_counts(const std::string& text);
bool _match(const std::vector<std::string>& hints, const std::vector<std::string>& values);
bool _match_field(const std::string& key, const std::string& description);
std::string _safe_tag(const std::string& tag);
std::filesystem::path _evidence_dir(const std::string& tag);

// A form of the page that holds a visible textarea, as the page presents it.
struct FormCandidate {
  std::string heading;  // the nearest heading above it (never one above another form) and those inside it
  std::string legend;   // legends and captions inside it
  std::string attrs;    // its id, class, name, action and aria-label
  std::string labels;   // labels of its text fields, selects and textareas
  std::string presses;  // labels of its buttons
};
struct FormChoice {
  std::optional<size_t> index;
  std::string why;  // when none: why, for the review reason
};
// The inquiry form among the candidates, judged by what each is for (お問い合わせ / contact
// against 採用 / entry / 資料請求 / newsletter / login / search). `page` is the page's title and
// main heading, which speak for every form alike. Absent when no form is clearly the one.
FormChoice _choose_form(const std::vector<FormCandidate>& forms, const std::string& page);

// Which of several textareas takes the message: the one whose description means the inquiry,
// never one meaning notes (備考) or other matters. Absent when none fits.
std::optional<size_t> _choose_body(const std::vector<std::string>& descriptions);

// Whether a select or a group of radios asks for the kind of inquiry (ご用件, カテゴリ, 種別 ...).
bool _is_category(const std::string& description);

// One field of the form being filled, as the page describes it.
struct FieldInfo {
  std::string tag;   // lower case
  std::string type;  // lower case, "text" when absent
  bool visible = false;
  bool required = false;  // the attribute only; labels saying 必須 are read by the caller
  bool checked = false;
  std::string name, id, placeholder, aria_label;
  std::string label;        // the nearest label text (see _describe)
  bool shared_label = false;  // another field of the form has the same label (姓 and 名 under one お名前)
  std::string group_label;  // radios and checkbox groups: the label of the whole group
  std::string value;
  int max_length = -1;  // the maxlength attribute, -1 when none
  struct Option {
    std::string value, text;
  };
  std::vector<Option> options;  // select options; for a radio, its own value and label
};

// "name id placeholder aria-label label", as the matching rules read a field.
std::string _describe(const FieldInfo& f);

// What the text-like field means: the fill-order keys its label names, or when the label names
// none (or is shared with other fields), those its aria-label, placeholder, or name and id name. Never "body" (the body belongs to
// the textarea), and never a name key for a reading (フリガナ) field.
std::vector<std::string> _field_keys(const FieldInfo& f);

// The option of a category choice a sales message fits (営業・ご提案 or 業務提携, then a service
// introduction, then その他); never one for recruiting, support, quotes or catalogues. Absent when
// none fits. Placeholder options (選択, please, --, empty) never count.
std::optional<FieldInfo::Option> _choose_category(const std::vector<FieldInfo::Option>& options);

// A button-like element that might submit the form.
struct PressCandidate {
  std::string tag, type, label;  // label: its text, value, alt, title or aria-label
  std::string extra;             // name, id, class and image source: they name the button too
  bool in_form = false;          // inside the form being sent (or any form on a later page)
  bool in_search = false;        // inside a site-search form
  bool disabled = false;
  bool script = false;           // acts by script: a javascript: or onclick link, a role=button element
};

// Index of the press to use: never one meaning back, correct, reset, search or clear, never one
// of a search form; a labelled submit button of the form first. The final press of a
// confirmation page must say it sends. Absent when none qualifies.
std::optional<size_t> _choose_press(const std::vector<PressCandidate>& candidates, bool final_press = false);

// A form of the page shown after the first press.
struct PageForm {
  bool search = false;
  int editable = 0;               // visible fields a person could still type into
  std::vector<std::string> held;  // values of its hidden, read-only or invisible fields
};
// Indexes of the forms that make the page a confirmation step of our message: nothing left to
// type, and our own values held in its fields, or echoed on a page that reads as a
// confirmation. Empty for a page without such a form (a thank-you page, the form again).
std::vector<size_t> _confirmation_forms(const std::vector<PageForm>& forms, const std::string& visible_text,
                                        const FormPayload& payload);

// ---- page steps (real browser)

struct FillOutcome {
  std::string form_issue;  // no form is clearly the inquiry form: why (nothing was filled)
  std::vector<std::pair<std::string, std::string>> filled;  // key, what was entered; in order
  std::vector<std::string> unresolved;  // required fields whose meaning stayed open
  std::vector<std::string> missing;     // settled fields the sender has no value for
  std::vector<std::string> too_long;    // fields that held less than was typed: label and limit
  std::vector<FieldOnPage> on_page;     // every visible field as read back after filling
  std::string body_field;               // name of the textarea that took the message
};

// Chooses the inquiry form of the page (or a same-origin frame), then fills its fields and
// reads them back. Submissions stay held while it works (see _hold_submissions).
FillOutcome _fill(cdp::Page& page, const FormPayload& payload);

// The press of the form being sent, or on a later page of the form marked as the scope.
std::optional<cdp::Element> _find_submit(cdp::Page& page, bool final_press = false);

// The forms of the page as _confirmation_forms reads them; `mark_confirmation(page, i)` makes
// the i-th of them the scope of the next _find_submit.
std::vector<PageForm> _page_forms(cdp::Page& page);
void _mark_confirmation(cdp::Page& page, size_t index);

// What the page shows after a press about the form we filled: whether it is shown again for
// typing (its message field visible and editable), whether a field is marked invalid, and
// whether the server may have taken a submission (a navigation that was not answered with an
// error status, or a script request that was answered or is still open).
struct AfterPress {
  bool form_again = false;
  bool marked_invalid = false;
  bool maybe_received = false;
};
AfterPress _after_press(cdp::Page& page, const std::string& body_field, bool navigated);

struct PageProbe {
  bool form = false;                // a visible textarea, in the page or a same-origin frame
  std::vector<std::string> frames;  // addresses of cross-origin frames that may hold a form
};
PageProbe _probe(cdp::Page& page);

// Markup of the page and of its same-origin frames.
std::string _markup(cdp::Page& page);
// What a reader sees: the visible text of the page and its same-origin frames, blanks collapsed.
std::string _visible_text(cdp::Page& page);
// While held, no form of the page is submitted by script or event and no script posts data.
void _hold_submissions(cdp::Page& page, bool hold);
// Labels of fields of the form being sent that the browser itself would refuse.
std::vector<std::string> _invalid_fields(cdp::Page& page);

}  // namespace voramo::formsender
