// The engine's fixed catalogue of transactional mails, the index of the
// events that trigger them, and the text functions every mail goes through
// (placeholder rendering, money). Built into the program and read-only, so
// any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mail/records.h"

namespace quarnel::mail {

struct Field {
  std::string Key;
  std::string Help;
};

template <class F>
void JsonFields(F& f, Field& x) {
  f("key", x.Key);
  f("help", x.Help);
}

struct Template {
  std::string Key;  // also the category the provider is given
  std::string Name;
  std::string Description;
  std::string Trigger;  // empty: only code sends it
  std::vector<Field> Fields;
  std::string Subject;
  std::string HTML;
  bool Customized = false;  // a stored override was applied

  // The keys of Fields, in order.
  std::vector<std::string> Placeholders() const;
};

template <class F>
void JsonFields(F& f, Template& t) {
  f("key", t.Key);
  f("name", t.Name);
  f("description", t.Description);
  f("trigger", t.Trigger, json::kOmitEmpty);
  f("fields", t.Fields);
  f("subject", t.Subject);
  f("html", t.HTML);
  f("customized", t.Customized);
  // Derived from Fields; decoding into it changes nothing.
  std::vector<std::string> placeholders = t.Placeholders();
  f("placeholders", placeholders);
}

// The built-in templates, in the order of every list of templates.
const std::vector<Template>& BuiltinTemplates();
// The built-in template of exactly that key, or null.
const Template* builtinTemplate(std::string_view key);

// The key of the template that the event type triggers, if any; the one
// test of whether an event is a mail event.
std::optional<std::string> TemplateFor(std::string_view event_type);

// Each "{{...}}" of the text, from a "{{" to the first "}}" after it,
// replaced by the value of the key between them, or removed when there is
// none; text after an unclosed "{{" stays. Values are inserted as they are.
std::string Render(std::string_view text, const Values& values);

// Minor units as display text: "$29.00" for USD or no currency,
// "29.00 EUR" otherwise; "-" in front of a negative amount.
std::string Money(int64_t minor, std::string_view currency);

}  // namespace quarnel::mail
