// Values of the dialect: literals as the parser reads them and cells as
// storage returns them. Plain data; copy freely.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel::dovrindb_server {

enum class ColumnType { kText, kInt, kFloat64, kBytes, kBool };

struct Value {
  enum class Kind { kNull, kInt, kFloat, kText, kBytes, kBool };
  Kind kind = Kind::kNull;
  int64_t i = 0;  // kInt, kBool (0 or 1)
  double f = 0;   // kFloat
  std::string s;  // kText, kBytes (raw bytes)

  static Value Null() { return {}; }
  static Value Int(int64_t v) { return {Kind::kInt, v, 0, {}}; }
  static Value Float(double v) { return {Kind::kFloat, 0, v, {}}; }
  static Value Text(std::string v) { return {Kind::kText, 0, 0, std::move(v)}; }
  static Value Bytes(std::string v) { return {Kind::kBytes, 0, 0, std::move(v)}; }
  static Value Bool(bool v) { return {Kind::kBool, v ? 1 : 0, 0, {}}; }

  bool is_null() const { return kind == Kind::kNull; }
};

// The name the dialect gives a column type ("TEXT", "INT", "FLOAT64", "BYTES", "BOOL").
const char* TypeName(ColumnType t);

}  // namespace quarnel::dovrindb_server
