// Decoder robustness: any input either parses or fails cleanly, a parsed value
// re-encodes to text that parses again, and record decoding never crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

struct Inner {
  std::string name;
  std::vector<int64_t> ids;
};
template <class F>
void JsonFields(F& f, Inner& r) {
  f("name", r.name);
  f("ids", r.ids);
}

// Mixes scalars, an optional nested record, a map and raw JSON, so one input can reach several
// decoding paths.
struct Outer {
  std::string id;
  int64_t count = 0;
  double ratio = 0;
  bool on = false;
  std::optional<Inner> inner;
  std::map<std::string, std::string> tags;
  quarnel::json::Raw extra;
};
template <class F>
void JsonFields(F& f, Outer& r) {
  f("id", r.id);
  f("count", r.count);
  f("ratio", r.ratio);
  f("on", r.on);
  f("inner", r.inner);
  f("tags", r.tags);
  f("extra", r.extra);
}

// Recurses once per nesting level, so its stack use is bounded by the depth limit given to Parse.
void WriteValue(quarnel::json::Writer& w, const quarnel::json::Value& v) {
  using quarnel::json::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kBool:
      w.Bool(v.boolean());
      break;
    case Kind::kNumber:
      // Numbers go out as their text with no conversion, so one too large for a double, such as
      // 1e999, is not altered on the way.
      w.RawValue(v.text());
      break;
    case Kind::kString:
      w.String(v.text());
      break;
    case Kind::kArray:
      w.BeginArray();
      for (auto& i : v.items()) WriteValue(w, i);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      for (auto& m : v.members()) {
        w.Key(m.key);
        WriteValue(w, m.value);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The limit makes an input of thousands of '[' fail to parse instead of driving the recursion
  // that deep.
  auto v = quarnel::json::Parse(text, {.max_depth = 64});
  if (v) {
    std::string again;
    quarnel::json::Writer w(again);
    WriteValue(w, *v);
    if (!quarnel::json::Parse(again)) std::abort();  // our own output must parse
  }
  Outer o;
  (void)quarnel::json::DecodePrefix(text, o);
  // The decode result is ignored because failure is allowed. Whatever o holds by then, even if
  // only some fields were filled, must still encode to JSON that parses.
  std::string enc = quarnel::json::Encode(o);
  if (!quarnel::json::Parse(enc)) std::abort();
  return 0;
}
