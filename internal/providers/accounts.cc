#include "providers/accounts.h"

#include "base/json.h"

namespace quarnel::providers {

namespace {

// The text of a string member, empty for any other value or none.
std::string textOf(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || v->kind() != json::Kind::kString) return "";
  return v->text();
}

}  // namespace

std::vector<accountRef> providerAccounts(std::string_view reply) {
  std::vector<accountRef> out;
  Result<json::Value> doc = json::Parse(reply);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return out;
  const json::Value* list = doc->Find("accounts");
  if (list == nullptr || list->kind() != json::Kind::kArray) return out;
  for (const json::Value& entry : list->items()) {
    if (entry.kind() == json::Kind::kString) {
      if (!entry.text().empty()) out.push_back({entry.text(), entry.text()});
      continue;
    }
    if (entry.kind() != json::Kind::kObject) continue;
    std::string id = textOf(entry, "id");
    if (id.empty()) continue;
    std::string label = textOf(entry, "label");
    out.push_back({id, label.empty() ? id : std::move(label)});
  }
  return out;
}

}  // namespace quarnel::providers
