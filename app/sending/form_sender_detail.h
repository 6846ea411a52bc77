// Steps of the contact-form sender, exposed for their tests. Nothing outside formsender*.cpp
// and the tests uses these.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/sending/form_sender.h"

#include "platform/cdp.h"

namespace voramo::formsender {

std::string _text(const std::string& html);
bool _looks_like_confirm(const std::string& html);
bool _match(const std::vector<std::string>& hints, const std::vector<std::string>& values);
bool _match_field(const std::string& key, const std::string& description);
std::string _safe_tag(const std::string& tag);
std::filesystem::path _evidence_dir(const std::string& tag);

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

// The option of a category choice a sales message fits (提案, 営業, サービス, その他, in that order
// of preference); absent when none fits. Placeholder options (選択, please, --, empty) never count.
std::optional<FieldInfo::Option> _choose_category(const std::vector<FieldInfo::Option>& options);

// A button-like element that might submit the form.
struct PressCandidate {
  std::string tag, type, label;  // label: its text, value, alt, title or aria-label
  std::string extra;             // name, id, class and image source: they name the button too
  bool in_form = false;          // inside the form being sent (or any form on a later page)
  bool in_search = false;        // inside a site-search form
  bool disabled = false;
};

// Index of the press to use: never one meaning back, correct, reset, search or clear, never one
// of a search form; a labelled submit button of the form first. Absent when none qualifies.
std::optional<size_t> _choose_press(const std::vector<PressCandidate>& candidates);

// ---- page steps (real browser)

struct FillOutcome {
  std::vector<std::pair<std::string, std::string>> filled;  // key, what was entered; in order
  std::vector<std::string> unresolved;  // required fields whose meaning stayed open
  std::vector<std::string> missing;     // settled fields the sender has no value for
};

// Fills the fields of the form that holds the message textarea (in the page or a same-origin
// frame). Submissions stay held while it works (see _hold_submissions).
FillOutcome _fill(cdp::Page& page, const FormPayload& payload);

// The press of the form being sent, or on a later page of any non-search form.
std::optional<cdp::Element> _find_submit(cdp::Page& page);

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
