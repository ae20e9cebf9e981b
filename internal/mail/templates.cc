/*
 * Holds the mail texts as data and turns them into finished text. An event type leads to a
 * template key, the key to a template, and the template's subject or HTML to a rendered string
 * once the caller has values for its placeholders. The catalogue is the single source: the trigger
 * index and each template's field list are derived from it, so a new mail needs an entry there and
 * help texts for its fields. The tables are function-local statics, built on first use and
 * constant from then on.
 */
#include "mail/templates.h"

#include <cctype>

#include "base/format.h"

namespace quarnel::mail {

namespace {

// Help texts by field key: a field reads the same in every template.
const std::map<std::string, std::string, std::less<>>& fieldHelp() {
  // The transparent comparator std::less<> lets fields() look up a string_view without building a
  // string for each key.
  static const std::map<std::string, std::string, std::less<>> help = {
      {"name", "The recipient's display name, or their email address when no name is set."},
      {"org", "The organization's name."},
      {"plan", "The plan's name."},
      {"link", "The customer portal address on this plenth."},
      {"username", "The login that was created \u2014 an email address."},
      {"role", "The login's role in the organization (owner or member)."},
      {"hostname", "The hosted instance's address, e.g. app.example.com."},
      {"setup_link", "The one-time link where the customer creates their administrator account on the instance."},
      {"expires", "When the setup link expires, YYYY-MM-DD HH:MM UTC."},
      {"amount", "The invoice total with its currency, e.g. $29.00."},
      {"due_date", "The invoice's due date, YYYY-MM-DD."},
      {"invoice", "The invoice number."},
  };
  return help;
}

// Each key must have an entry in fieldHelp(), because the result of find is used without a check.
// Add the help text before a template names a new field.
std::vector<Field> fields(std::initializer_list<std::string_view> keys) {
  std::vector<Field> out;
  for (std::string_view k : keys) out.push_back({std::string(k), fieldHelp().find(k)->second});
  return out;
}

// The arguments run in the order that reads best in the catalogue, not in the order of Template's
// members: here the description follows the subject. Nearly all are strings, so two swapped
// arguments still compile.
Template builtin(std::string key, std::string name, std::string trigger, std::initializer_list<std::string_view> keys,
                 std::string subject, std::string description, std::string html) {
  // Positional initialisation: the values must stay in the order in which Template declares its
  // members. The last one is Customized, false since a built-in text carries no override.
  return Template{std::move(key), std::move(name),    std::move(description), std::move(trigger),
                  fields(keys),   std::move(subject), std::move(html),        false};
}

// Render does not consult the field list, so a placeholder misspelt in a subject or body raises no
// error and simply disappears from the mail. Keep the names in the texts and the keys in the list
// in step by hand.
std::vector<Template> makeTemplates() {
  return {
      builtin("signup_welcome", "Welcome", "subscription.created", {"name", "org", "plan", "link"},
              "Welcome to Quarnel", "Sent right after a customer signs up on this plenth.",
              "<p>Hi {{name}},</p>\n"
              "<p>Welcome aboard! Your <strong>{{plan}}</strong> subscription for <strong>{{org}}</strong> is "
              "ready.</p>\n"
              "<p>Sign in any time at {{link}}.</p>\n"),
      builtin("account_created", "Account created", "org.login_added", {"name", "org", "username", "role", "link"},
              "Your {{org}} account is ready",
              "Sent to a login added to an organization by an operator or a reseller.",
              "<p>Hi {{name}},</p>\n"
              "<p>An account was created for you at <strong>{{org}}</strong> ({{role}}).</p>\n"
              "<p>Your login is <strong>{{username}}</strong>. Sign in at {{link}}.</p>\n"),
      builtin("instance_ready", "Instance ready", "",
              {"name", "org", "plan", "hostname", "setup_link", "expires", "link"},
              "Your {{plan}} is ready \u2014 create your administrator account",
              "Sent when a hosted instance is up: carries the one-time link where the customer creates their "
              "administrator account.",
              "<p>Hi {{name}},</p>\n"
              "<p>Your <strong>{{plan}}</strong> for <strong>{{org}}</strong> is up at "
              "<strong>{{hostname}}</strong>. Create its administrator account here:</p>\n"
              "<p><a href=\"{{setup_link}}\">{{setup_link}}</a></p>\n"
              "<p>The link works once and expires on {{expires}}. If it has expired, request a new one from the "
              "customer portal: <a href=\"{{link}}\">{{link}}</a>.</p>\n"),
      builtin("invoice_issued", "Invoice issued", "invoice.issued",
              {"name", "org", "amount", "due_date", "invoice", "link"}, "Invoice {{invoice}} \u2014 {{amount}} due {{due_date}}",
              "Sent when a new invoice is cut for a billing period.",
              "<p>Hi {{name}},</p>\n"
              "<p>Invoice <strong>{{invoice}}</strong> for <strong>{{org}}</strong> is ready: "
              "<strong>{{amount}}</strong>, due <strong>{{due_date}}</strong>.</p>\n"
              "<p>View and pay it at {{link}}.</p>\n"),
      builtin("payment_received", "Payment received", "payment.recorded", {"name", "org", "amount", "invoice"},
              "Payment received \u2014 {{amount}}", "A receipt sent when a payment is recorded.",
              "<p>Hi {{name}},</p>\n"
              "<p>We received your payment of <strong>{{amount}}</strong> for invoice {{invoice}}. Thank you!</p>\n"),
      builtin("overdue", "Invoice overdue", "invoice.overdue", {"name", "org", "amount", "invoice", "link"},
              "Invoice {{invoice}} is overdue", "Dunning notice when an invoice passes its due date.",
              "<p>Hi {{name}},</p>\n"
              "<p>Invoice <strong>{{invoice}}</strong> ({{amount}}) for <strong>{{org}}</strong> is past due.</p>\n"
              "<p>Please settle it at {{link}} to avoid any interruption of service.</p>\n"),
      builtin("suspended", "Subscription suspended", "subscription.hold.placed", {"name", "org", "plan", "link"},
              "Your {{plan}} subscription is suspended",
              "Sent when a subscription is suspended, for non-payment or by an operator.",
              "<p>Hi {{name}},</p>\n"
              "<p>The <strong>{{plan}}</strong> subscription for <strong>{{org}}</strong> has been suspended.</p>\n"
              "<p>Settle the outstanding balance at {{link}} to restore service.</p>\n"),
      builtin("terminated", "Subscription terminated", "subscription.terminated", {"name", "org", "plan"},
              "Your {{plan}} subscription has ended", "Sent when a subscription is terminated.",
              "<p>Hi {{name}},</p>\n"
              "<p>The <strong>{{plan}}</strong> subscription for <strong>{{org}}</strong> has ended. We are sorry "
              "to see you go.</p>\n"),
  };
}

}  // namespace

// Computed from Fields at each call, so the "placeholders" list in a template's JSON cannot drift
// from its "fields".
std::vector<std::string> Template::Placeholders() const {
  std::vector<std::string> keys;
  keys.reserve(Fields.size());
  for (const Field& f : Fields) keys.push_back(f.Key);
  return keys;
}

// The vector is not changed after it is built, so references and pointers to its elements stay
// valid while the program runs; builtinTemplate relies on this.
const std::vector<Template>& BuiltinTemplates() {
  static const std::vector<Template> templates = makeTemplates();
  return templates;
}

// The pointer refers into the static catalogue and the caller does not own it. Keys compare byte
// for byte, so "Overdue" does not find "overdue".
const Template* builtinTemplate(std::string_view key) {
  for (const Template& t : BuiltinTemplates()) {
    if (t.Key == key) return &t;
  }
  return nullptr;
}

// For example "invoice.issued" gives "invoice_issued", while a type that no template names gives
// nothing.
std::optional<std::string> TemplateFor(std::string_view event_type) {
  static const std::map<std::string, std::string, std::less<>> index = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const Template& t : BuiltinTemplates()) {
      // A template without a trigger, such as instance_ready, stays out of the index; otherwise an
      // empty event type would match it. Of two templates with the same trigger, emplace keeps the
      // first in catalogue order.
      if (!t.Trigger.empty()) m.emplace(t.Trigger, t.Key);
    }
    return m;
  }();
  auto it = index.find(event_type);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::string Render(std::string_view text, const Values& values) {
  // One pass over the template: a value is never searched for placeholders,
  // so data from customers stays the text they gave.
  std::string out;
  // Only a first estimate: values longer than their placeholders make the string grow.
  out.reserve(text.size());
  for (;;) {
    const size_t open = text.find("{{");
    // With no "{{" left, close takes npos from open, so the one test below ends the loop both for
    // that case and for an unclosed "{{".
    const size_t close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    // The key is taken exactly as written, spaces included, so "{{ name }}" does not find "name"
    // and is removed. In "Hi {{name}}," open is 3 and close is 9, so the key is the 4 characters
    // from position 5, and removing 11 characters leaves ",".
    auto value = values.find(std::string(text.substr(open + 2, close - open - 2)));
    if (value != values.end()) out.append(value->second);
    text.remove_prefix(close + 2);
  }
  // What remains is the text after the last placeholder, or the whole text when it has none.
  out.append(text);
  return out;
}

std::string Money(int64_t minor, std::string_view currency) {
  // The sign goes before the currency symbol.
  std::string number = FormatMinor(minor);
  // The sign is kept apart because the symbol has to come between it and the digits: the "-" that
  // leads a negative number is cut off and put back in front, so "-29.00" in USD becomes
  // "-$29.00".
  const std::string sign = minor < 0 ? "-" : "";
  if (minor < 0) number.erase(0, 1);
  std::string code;
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast. Upper case also makes "usd" count as USD and "eur" print as "EUR".
  for (char c : currency) code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (code.empty() || code == "USD") return sign + "$" + number;
  return sign + number + " " + code;
}

}  // namespace quarnel::mail
