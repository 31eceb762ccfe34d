/*
 * Loads, checks, sorts and saves the list of custom providers kept in one JSON file. Reading does
 * a strict JSON parse, then the list reader hands each entry to provider_from_json, which accepts
 * an object or a positional array. Writing always emits objects through the same field table, so
 * an array-form file comes back in object form after a save. A missing file counts as an empty
 * list.
 */
#include "provider_driver/custom_providers.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "core/url.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "update/url_policy.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

// The most the reader takes from the file: 8 MiB.
constexpr size_t kProvidersFileLimit = 8 * 1024 * 1024;

// Members the reader does not know are skipped; a missing or null `models`
// is none.
constexpr JsonField<CustomProvider> kProviderFields[] = {
    json_field<&CustomProvider::name>("name"),
    json_field<&CustomProvider::base_url>("base_url"),
    json_field<&CustomProvider::api_key_env>("api_key_env"),
    json_field<&CustomProvider::models>("models", JsonPresence::Defaulted),
};

Result<CustomProvider> provider_from_json(const nlohmann::json& v) {
  if (v.is_array()) {
    static constexpr std::string_view kFields[] = {"name", "base_url", "api_key_env", "models"};
    // Fewer than three values names the first missing field: two values report api_key_env, and
    // none reports name.
    if (v.size() < 3) return json_missing_field(kFields[v.size()]);
    if (v.size() > 4) return AppError(fmt::format("invalid length {}, expected at most 4 elements", v.size()));
    CustomProvider p;
    QH_TRY_ASSIGN(name, json_get<std::string>(v[0]));
    QH_TRY_ASSIGN(url, json_get<std::string>(v[1]));
    QH_TRY_ASSIGN(key, json_get<std::string>(v[2]));
    p.name = std::move(name);
    p.base_url = std::move(url);
    p.api_key_env = std::move(key);
    // A fourth value of null leaves models empty, like an object without it.
    if (v.size() == 4 && !v[3].is_null()) {
      QH_TRY_ASSIGN(models, json_get<std::vector<std::string>>(v[3]));
      p.models = std::move(models);
    }
    return p;
  }
  return json_read_record(v, "struct CustomProvider", kProviderFields, JsonUnknownKeys::Ignore);
}

// A provider is written as an object; read, the object or the list form.
struct ProviderJson {
  static void write(JsonWriter& w, const CustomProvider& p) { json_write_record(w, p, kProviderFields); }
  static Result<CustomProvider> read(const nlohmann::json& v, const JsonPath&) { return provider_from_json(v); }
};
using ProviderList = JsonList<CustomProvider, ProviderJson>;

Result<std::vector<CustomProvider>> parse_providers(std::string_view text) {
  // A syntax error fails the whole file; no entries are kept from a partial parse.
  QH_TRY_ASSIGN(root, json_parse_strict(text));
  return ProviderList::read(root, JsonPath{});
}

}  // namespace

Result<std::vector<CustomProvider>> load_custom_providers(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so only a truly absent path is an empty list; a
  // dangling link falls through to the read and fails there.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    log_record(LogLevel::Debug, fmt::format("no custom providers: {} does not exist", display_path(path)));
    return std::vector<CustomProvider>();
  }
  auto text = read_file_limited(path, kProvidersFileLimit, FinalLink::Follow);
  if (!text.ok()) return std::move(text).error().context(fmt::format("read {}", display_path(path)));
  auto parsed = parse_providers(*text);
  if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("parse {}", display_path(path)));
  return parsed;
}

Status validate_custom_provider(const CustomProvider& p) {
  if (trim(p.name).empty()) return AppError("provider name cannot be empty");
  auto url = parse_url(p.base_url);
  if (!url.ok()) return std::move(url).error().context(fmt::format("invalid base_url {}", p.base_url));
  // The scheme is checked before the URL policy so a wrong scheme gets its own message.
  if (url->scheme != "http" && url->scheme != "https") {
    return AppError(fmt::format("base_url must be http(s), got scheme \"{}\"", url->scheme));
  }
  QH_TRY_STATUS(validate_https_url(*url));
  if (trim(p.api_key_env).empty()) return AppError("api_key_env cannot be empty");
  return ok_status();
}

void sort_custom_providers(std::vector<CustomProvider>& providers) {
  // Compares names as std::string bytes, so "Zeta" sorts before "alpha".
  std::stable_sort(providers.begin(), providers.end(),
                   [](const CustomProvider& a, const CustomProvider& b) { return a.name < b.name; });
}

Result<std::string> custom_providers_json(const std::vector<CustomProvider>& providers) {
  JsonWriter w(JsonStyle::Pretty);
  ProviderList::write(w, providers);
  return std::move(w).finish();
}

Status save_custom_providers(const fs::path& path, const std::vector<CustomProvider>& providers) {
  // The parent directory is created first, so a save into a new data home succeeds.
  if (auto made = create_private_dirs(path.parent_path()); !made.ok()) {
    return std::move(made).error().context("create quillhart home directory");
  }
  auto text = custom_providers_json(providers);
  if (!text.ok()) return std::move(text).error().context("serialize providers");
  if (auto written = write_file_atomically(path, *text + "\n"); !written.ok()) {
    return std::move(written).error().context(fmt::format("write {}", display_path(path)));
  }
  return ok_status();
}

}  // namespace qh
