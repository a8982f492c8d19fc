#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The JSON writer of the output protocol. Maps are written with their members in
// byte order of the keys; records keep the order in which they were declared.
namespace tapeloom::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

struct Object {
  std::vector<Member> members;
  bool sorted = false;  // a map: members written in byte order of their keys
};

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}

  static Value record(std::vector<Member> members) {
    return Value(Object{std::move(members), false});
  }
  static Value map(std::vector<Member> members) { return Value(Object{std::move(members), true}); }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

 private:
  explicit Value(Object o) : v_(std::move(o)) {}
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> v_;
};

// Compact encoding, without a trailing line feed.
std::string encode(const Value& value);

// Shortest text that reads back as the same number: plain notation from 1e-6 up
// to below 1e21, exponent notation outside (1e-7, 1e+21); no ".0" on whole values.
std::string formatReal(double d);

void appendQuoted(std::string& out, std::string_view s);

}  // namespace tapeloom::json
