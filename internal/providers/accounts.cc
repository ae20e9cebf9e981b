/*
 * Turns a provider extension's account listing into pairs of id and name, and puts the counts of
 * what refers to an account into words. Parsing is lenient: a reply or an entry of the wrong shape
 * is passed over, not reported, so a caller cannot tell a malformed reply from an empty list.
 */
#include "providers/accounts.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnel::providers {

namespace {

// The text of a string member, empty for any other value or none.
std::string textOf(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || v->kind() != json::Kind::kString) return "";
  return v->text();
}

}  // namespace

std::string accountRefs::describe() const {
  struct Kind {
    size_t count;
    std::string_view one, many;
  };
  const Kind kinds[] = {{Zones.size(), "DNS zone", "DNS zones"},
                        {Nodes.size(), "node", "nodes"},
                        {Offers.size(), "offer", "offers"}};
  std::vector<std::string> parts;
  // Kinds without entries are dropped before joining, so three empty lists give an empty text;
  // sizes 0, 0 and 2 give "2 offers".
  for (const Kind& k : kinds) {
    if (k.count > 0) parts.push_back(Format("%d %s", k.count, k.count == 1 ? k.one : k.many));
  }
  return Join(parts, ", ");
}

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
    // The id is copied, not moved, as it may fill both members: {"id":"a1"} gives the name "a1"
    // too.
    out.push_back({id, label.empty() ? id : std::move(label)});
  }
  return out;
}

}  // namespace quarnel::providers
