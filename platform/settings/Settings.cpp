/*
 * Reads settings from the process environment and judges each value against its row of
 * kSettingRules. Both `setting` and `settingProblems` judge through readingOf, so what one
 * withholds from the code and what the other lists rest on the same verdict. The typed getters
 * take the string that `setting` accepts and parse it with their form's reader. Nothing is cached:
 * each call looks at the environment again, so a variable changed while the program runs shows in
 * the next call.
 */
#include "platform/settings/Settings.h"

#include <algorithm>
#include <cstdlib>

#include "platform/text/ShownText.h"

namespace platform {
namespace {

// Null when the table has no such name. Callers dereference the result unchecked, so a rule's
// `together` must spell the name of a row exactly.
const SettingRule* ruleNamed(std::string_view name) {
  for (const SettingRule& rule : kSettingRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// The view points at the environment's own bytes, so it holds only until the variable changes;
// whoever keeps the value must copy it. The name goes through a string because getenv needs a
// terminating zero, which a string_view does not promise.
std::optional<std::string_view> environment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

enum class Reading { Unset, Reads, Empty, NotOfForm };

// Emptiness is settled before the form, so no reader is handed an empty value from here.
// KUILE_PUSH_PORT set to "" is Unset, KUILE_HOME set to "" is Empty, and KUILE_PUSH_PORT set to
// "70000" is NotOfForm.
Reading readingOf(const SettingRule& rule, std::optional<std::string_view> value) {
  if (!value) return Reading::Unset;
  if (value->empty()) return rule.emptyIsUnset ? Reading::Unset : Reading::Empty;
  return hasForm(rule.form, *value) ? Reading::Reads : Reading::NotOfForm;
}

// The secret test comes first, so only the length of such a value gets into the sentence.
std::string shown(const SettingRule& rule, std::string_view value) {
  if (rule.secret) {
    return std::string(rule.name) + " (a value of " + std::to_string(value.size()) + " bytes, not shown)";
  }
  // A host written with a user part ("user:password@host:port") has it masked as an address's is.
  const bool authority = rule.form == SettingForm::Host || rule.form == SettingForm::HostPort;
  // The last '@' counts, so a password that itself holds an '@' is masked whole: "a:b@c@h:80"
  // becomes "***@h:80".
  if (const auto at = value.rfind('@'); authority && at != std::string_view::npos) {
    return std::string(rule.name) + "=" + quotedSettingValue("***" + std::string(value.substr(at)));
  }
  return std::string(rule.name) + "=" + quotedSettingValue(value);
}

// A rule's `instead` must suit its branch. For KUILE_LOGIN_SERVER the result is "without it
// sign-ins would go to the login library's own servers, so kuile stops".
std::string consequence(const SettingRule& rule) {
  if (rule.whenBad == WhenBad::Fallback) return std::string(rule.instead);
  return "without it " + std::string(rule.instead) + ", so kuile stops";
}

}  // namespace

// The dereference holds because SettingName's consteval constructor accepts only names in the
// table.
const SettingRule& settingRule(SettingName name) { return *ruleNamed(name.view()); }

// Each phrase follows "is not " in a problem's sentence, so a new one needs its article and no
// full stop. Leaving out a default lets the compiler warn about a form without a case.
std::string_view describeForm(SettingForm form) {
  switch (form) {
    case SettingForm::Path: return "a folder";
    case SettingForm::Folder: return "a folder that exists";
    case SettingForm::Text: return "text of at most 256 bytes without control characters";
    case SettingForm::Token: return "1 to 256 visible ASCII characters";
    case SettingForm::Number32: return "a number from 1 to 4294967295";
    case SettingForm::Port: return "a port from 1 to 65535";
    case SettingForm::Host: return "a host name or address (an IPv6 address in brackets, as [::1])";
    case SettingForm::HostPort: return "host:port (a port from 1 to 65535; an IPv6 host in brackets, as [::1]:8080)";
    case SettingForm::HttpOrigin: return "an http or https address of a host, with no path";
    case SettingForm::HttpUrl: return "an http or https address";
    case SettingForm::Seconds: return "a number of seconds above 0, at most 86400";
    case SettingForm::UncompressedPointHex: return "98 hexadecimal digits starting 04";
    case SettingForm::CompressedPointHex: return "50 hexadecimal digits starting 02 or 03";
    case SettingForm::ShareKeyHex: return "32 hexadecimal digits";
    case SettingForm::SchemeName: return "a URL scheme name (a letter, then letters, digits, +, - or .)";
    case SettingForm::VersionText: return "a version (numbers joined by dots)";
    case SettingForm::HardwareAddress: return "a hardware address (six hexadecimal bytes)";
    case SettingForm::CountryCode: return "3 digits";
    case SettingForm::NetworkCode: return "2 or 3 digits";
    case SettingForm::Screen: return "WIDTHxHEIGHT@SCALE";
    case SettingForm::Idiom: return "pad or phone";
  }
  return "?";
}

// The forms that parse to a value are read in full and the result dropped, so a number out of
// range fails just as stray characters do.
bool hasForm(SettingForm form, std::string_view value) {
  switch (form) {
    case SettingForm::Path: return forms::path(value);
    case SettingForm::Folder: return forms::folder(value);
    case SettingForm::Text: return forms::text(value);
    case SettingForm::Token: return forms::token(value);
    case SettingForm::Number32: return forms::number32(value).has_value();
    case SettingForm::Port: return forms::port(value).has_value();
    case SettingForm::Host: return forms::host(value).has_value();
    case SettingForm::HostPort: return forms::hostPort(value).has_value();
    case SettingForm::HttpOrigin: return forms::httpOrigin(value);
    case SettingForm::HttpUrl: return forms::httpUrl(value);
    case SettingForm::Seconds: return forms::seconds(value).has_value();
    case SettingForm::UncompressedPointHex: return forms::uncompressedPointHex(value);
    case SettingForm::CompressedPointHex: return forms::compressedPointHex(value);
    case SettingForm::ShareKeyHex: return forms::shareKeyHex(value);
    case SettingForm::SchemeName: return forms::schemeName(value);
    case SettingForm::VersionText: return forms::versionText(value);
    case SettingForm::HardwareAddress: return forms::hardwareAddress(value);
    case SettingForm::CountryCode: return forms::countryCode(value);
    case SettingForm::NetworkCode: return forms::networkCode(value);
    case SettingForm::Screen: return forms::screen(value).has_value();
    case SettingForm::Idiom: return forms::idiom(value);
  }
  return false;
}

std::optional<std::string> setting(SettingName name) {
  const SettingRule& rule = settingRule(name);
  const auto value = environment(rule.name);
  if (readingOf(rule, value) != Reading::Reads) return std::nullopt;
  // Half a pair is withheld. With a good KUILE_LOGIN_FALLBACK_PUBLIC_KEY and a malformed
  // KUILE_LOGIN_FALLBACK_SHARE_KEY both give nothing, the second by its own form and the first
  // through this check.
  if (!rule.together.empty()) {
    const SettingRule& partner = *ruleNamed(rule.together);
    if (readingOf(partner, environment(partner.name)) != Reading::Reads) return std::nullopt;
  }
  return std::string(*value);
}

// Meant for settings whose rule has the Port form: a Number32 setting holding "70000" passes
// `setting` but still gives nothing here.
std::optional<uint16_t> portSetting(SettingName name) {
  const auto v = setting(name);
  return v ? forms::port(*v) : std::nullopt;
}

std::optional<uint32_t> number32Setting(SettingName name) {
  const auto v = setting(name);
  return v ? forms::number32(*v) : std::nullopt;
}

std::optional<double> secondsSetting(SettingName name) {
  const auto v = setting(name);
  return v ? forms::seconds(*v) : std::nullopt;
}

std::vector<SettingProblem> settingProblems(std::span<const std::string_view> notUsed) {
  std::vector<SettingProblem> problems;
  for (const SettingRule& rule : kSettingRules) {
    if (std::find(notUsed.begin(), notUsed.end(), rule.name) != notUsed.end()) continue;
    const auto value = environment(rule.name);
    const bool stops = rule.whenBad == WhenBad::Stop;
    switch (readingOf(rule, value)) {
      case Reading::Unset: break;
      case Reading::Empty:
        // This stops the program whatever the rule's whenBad says, and the sentence speaks of a
        // folder, so emptyIsUnset = false suits only folder settings that must stop.
        problems.push_back({std::string(rule.name),
                            std::string(rule.name) + " is set but empty; unset it for the default folder, or name one",
                            true});
        break;
      case Reading::NotOfForm:
        problems.push_back(
            {std::string(rule.name),
             shown(rule, *value) + " is not " + std::string(describeForm(rule.form)) + "; " + consequence(rule),
             stops});
        break;
      case Reading::Reads:
        if (!rule.together.empty()) {
          const SettingRule& partner = *ruleNamed(rule.together);
          // A partner set but not of its form has said so itself.
          if (readingOf(partner, environment(partner.name)) == Reading::Unset) {
            problems.push_back(
                {std::string(rule.name),
                 std::string(rule.name) + " is set without " + std::string(partner.name) + "; " + consequence(rule),
                 stops});
          }
        }
        break;
    }
  }
  return problems;
}

// The value shown is read from the environment again, not taken from the caller; a variable that
// is unset by then is shown as empty.
SettingProblem refusedSetting(SettingName name, std::string_view user, std::string_view why) {
  const SettingRule& rule = settingRule(name);
  const std::string value(environment(rule.name).value_or(""));
  return {
      std::string(rule.name),
      shown(rule, value) + " is refused by " + std::string(user) + ": " + std::string(why) + "; " + consequence(rule),
      rule.whenBad == WhenBad::Stop};
}

std::string quotedSettingValue(std::string_view value) { return quotedShownText(value, 120); }

}  // namespace platform
