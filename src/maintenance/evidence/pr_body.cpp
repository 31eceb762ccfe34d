// The draft pull request's description, rendered from the redacted evidence
// document for a human reviewer.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/never_destroyed.h"
#include "core/text.h"
#include "json/writer.h"
#include "maintenance/evidence/evidence_bundle.h"

namespace qh {

namespace {

// The characters that get a backslash. Only single-byte characters are looked up, so multibyte
// UTF-8 passes unchanged.
constexpr std::string_view kMarkdownPunctuation = "\\`*_{}[]()#+-!|<>";

// Looks up a member without throwing. A non-object or a missing name yields one static null that
// is never destroyed, so the returned reference stays valid and lookups can be chained on any
// document shape, e.g. body_member(body_member(doc, "issue"), "number").
const nlohmann::json& body_member(const nlohmann::json& object, std::string_view name) {
  static const NeverDestroyed<nlohmann::json> null_value;
  if (!object.is_object()) return *null_value;
  auto it = object.find(name);
  return it == object.end() ? *null_value : *it;
}

// A string's text, a number's compact JSON, else nothing.
std::string body_plain(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) {
    auto text = json_to_string(value);
    // A number that fails to serialize renders as empty text rather than failing the whole body.
    return text.ok() ? *text : std::string();
  }
  return {};
}

std::string body_escaped(const nlohmann::json& object, std::string_view name) {
  return markdown_escape(body_member(object, name));
}

std::string body_plain_of(const nlohmann::json& object, std::string_view name) {
  return body_plain(body_member(object, name));
}

}  // namespace

std::string markdown_escape(const nlohmann::json& value) {
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  std::string out;
  out.reserve(text.size());
  // Walks the text one UTF-8 character at a time, advancing by the size utf8_char_at reports.
  for (size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_char_at(text, i);
    const size_t len = ch.size;
    // Only a decodable control character becomes a space; an invalid sequence is copied unchanged.
    // For example "a*b\n" becomes "a\*b " with a trailing space.
    if (ch.valid && is_control_code(ch.code_point)) {
      out.push_back(' ');
    } else {
      if (len == 1 && kMarkdownPunctuation.find(text[i]) != std::string_view::npos) out.push_back('\\');
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string render_pr_body(const nlohmann::json& doc, std::string_view evidence_sha256) {
  const nlohmann::json& issue = body_member(doc, "issue");
  const nlohmann::json& git = body_member(doc, "git");
  const nlohmann::json& repro = body_member(doc, "reproduction");
  const nlohmann::json& policy = body_member(doc, "policy");
  const nlohmann::json& binding = body_member(doc, "binding");
  const nlohmann::json& cost = body_member(doc, "cost");
  std::string b;
  // A missing bug or fix escapes to "", leaving the other sentence and a lone space.
  b += body_escaped(doc, "bug") + " " + body_escaped(doc, "fix") + "\n\n";
  b += fmt::format("Issue: {}/{}/issues/{}\n\n", kGithubWebOrigin, body_plain_of(issue, "repository"),
                   body_plain_of(issue, "number"));
  b += fmt::format("Base: `{}`\nHead: `{}`\nDiff SHA-256: `{}`\n\n", body_plain_of(git, "base_sha"),
                   body_plain_of(git, "head_sha"), body_plain_of(git, "diff_sha256"));
  // Only a JSON boolean true counts as verified; a missing member or the string "true" takes the
  // INCOMPLETE line.
  if (body_member(repro, "verified") == true) {
    b += fmt::format("Regression: Failing before (exit {}), passing after (exit 0).\n",
                     body_plain_of(repro, "expected_base_exit"));
  } else {
    b += fmt::format("Regression: INCOMPLETE \u2014 base {}, fixed {}; required failure/context must be confirmed.\n",
                     body_escaped(repro, "base_result"), body_escaped(repro, "fixed_result"));
  }
  b += "\nRequired checks (captured argv, output, tool versions and durations: `evidence.json`):\n";
  const nlohmann::json& checks = body_member(doc, "checks");
  // A null or absent checks member iterates nothing and is empty, so the MISSING line is printed
  // instead.
  for (const auto& c : checks) {
    b += fmt::format("- {}: **{}** \u2014 `evidence.json`\n", body_escaped(c, "id"), body_escaped(c, "result"));
  }
  if (checks.empty()) b += "- MISSING: no required checks declared.\n";
  std::string paths;
  // Paths are joined with ", "; a non-string entry escapes to "" but still adds a separator.
  for (const auto& p : body_member(policy, "changed_paths")) paths += (paths.empty() ? "" : ", ") + markdown_escape(p);
  b += "\nChanged paths: " + paths + "\n";
  b += fmt::format("Policy: {} ({}) \u2014 **{}**. Policy digest: `{}`.\n", body_escaped(policy, "revision"),
                   body_escaped(policy, "actor"), body_escaped(policy, "result"),
                   body_plain_of(binding, "policy_sha256"));
  b += "\nProvider attempts, in recorded order:\n";
  // Numbers the attempts from 1 in document order, as a Markdown ordered list.
  size_t n = 0;
  for (const auto& a : body_member(doc, "attempts")) {
    b += fmt::format("{}. {} {} \u2014 {}", ++n, body_escaped(a, "provider"), body_escaped(a, "cli_version"),
                     body_escaped(a, "outcome"));
    // The category shows only when it is a string; null or absent adds nothing.
    if (body_member(a, "category").is_string()) b += " (" + body_escaped(a, "category") + ")";
    b += "\n";
  }
  const nlohmann::json& handoffs = body_member(doc, "handoffs");
  // The section appears only when at least one handoff exists; null counts as empty.
  if (!handoffs.empty()) {
    b += "\nHandoffs (redacted package; its SHA-256 is in `evidence.json`):\n";
    for (const auto& h : handoffs) {
      b += fmt::format("- {} \u2192 {}: {}\n", body_escaped(h, "from"), body_escaped(h, "to"),
                       body_escaped(h, "reason"));
    }
  }
  // Any source other than provider_reported or estimate, including missing, keeps the bare "Cost"
  // label.
  const nlohmann::json& source = body_member(cost, "source");
  std::string_view label = "Cost";
  if (source == "provider_reported") label = "Provider-reported cost (not invoice verification)";
  if (source == "estimate") label = "Estimated cost (not billed)";
  // A present amount prints as currency then compact number, e.g. "USD 1.5"; null or absent prints
  // unknown.
  if (!body_member(cost, "amount").is_null()) {
    b += fmt::format("\n{}: {} {}.\n", label, body_escaped(cost, "currency"), body_plain_of(cost, "amount"));
  } else {
    b += fmt::format("\n{}: unknown.\n", label);
  }
  b += "\nKnown limitations:\n";
  for (const auto& l : body_member(doc, "limitations")) b += "- " + markdown_escape(l) + "\n";
  // This line always follows the document's own limitations, so the list is never empty.
  b += "- Local observations supplied by the controller; this bundle does not authorize publication or "
       "authenticate its author.\n";
  // The digest comes from the caller, not from the document being summarized.
  b += fmt::format("\nEvidence SHA-256: `{}`. Digest only; not a signature.\nVerification: **{}**.\n\n",
                   evidence_sha256,
                   body_member(doc, "verified") == true ? "complete for the bound head and policy" : "INCOMPLETE");
  b += "Reviewer checklist:\n"
       "- [ ] Confirm the issue, scope and changed paths.\n"
       "- [ ] Inspect failing-before/passing-after regression and all required checks.\n"
       "- [ ] Compare the current head, policy and test artifact to evidence.json.\n"
       "- [ ] Review limitations and make an independent merge decision.\n";
  return b;
}

}  // namespace qh
