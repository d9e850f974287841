#pragma once

// The one reader of typed members of a JSON object, for request bodies and
// data files alike. An absent member or null gives the caller's default; a
// member of another type is an error (EJsonFieldError, or the caller's own
// error through AOnWrongType). Strict text takes only strings; lenient text
// also takes a number or a boolean as its JSON text.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DataFile.h"

namespace qv {

inline constexpr const char* kExpectText = "строкой";
inline constexpr const char* kExpectNumber = "числом";
inline constexpr const char* kExpectBool = "логическим значением";
inline constexpr const char* kExpectList = "массивом";

// A member of the wrong type; what() is a Russian text naming the member,
// Code() the catalogue code of the same text (its argument "field").
class EJsonFieldError : public std::runtime_error {
 public:
  EJsonFieldError(const std::string& AKey, const char* AExpected)
      : std::runtime_error("Поле \"" + AKey + "\" не является " + AExpected),
        FKey(AKey),
        FCode(CodeOf(AExpected)) {}
  const std::string& Key() const { return FKey; }
  const std::string& Code() const { return FCode; }

 private:
  static std::string CodeOf(const std::string& AExpected) {
    if (AExpected == kExpectNumber) return "field_not_number";
    if (AExpected == kExpectBool) return "field_not_bool";
    if (AExpected == kExpectList) return "field_not_list";
    return "field_not_text";
  }
  std::string FKey;
  std::string FCode;
};

enum class TTextRule { Strict, Lenient };

template <class TJson>
class TJsonFields {
 public:
  // Called with the member's name and the expected kind; must throw. Empty
  // throws EJsonFieldError.
  using TWrongType = void (*)(const std::string& AKey, const char* AExpected);

  explicit TJsonFields(const TJson& AObject, TTextRule ARule = TTextRule::Strict,
                       TWrongType AOnWrongType = nullptr)
      : FObject(AObject), FRule(ARule), FOnWrongType(AOnWrongType) {}

  // The member, or nullptr when it is absent or null (or the value is no object).
  const TJson* Member(const char* AKey) const {
    if (!FObject.is_object()) return nullptr;
    const auto it = FObject.find(AKey);
    return it == FObject.end() || it->is_null() ? nullptr : &*it;
  }

  std::string Text(const char* AKey, const std::string& ADefault = "") const {
    const TJson* v = Member(AKey);
    return v ? AsText(*v, AKey) : ADefault;
  }

  bool Bool(const char* AKey, bool ADefault) const {
    const TJson* v = Member(AKey);
    if (!v) return ADefault;
    if (!v->is_boolean()) WrongType(AKey, kExpectBool);
    return v->template get<bool>();
  }

  double Number(const char* AKey, double ADefault) const {
    const TJson* v = Member(AKey);
    if (!v) return ADefault;
    if (!v->is_number()) WrongType(AKey, kExpectNumber);
    return v->template get<double>();
  }

  // Any JSON number, truncated and held inside the 64-bit range.
  std::int64_t Int64(const char* AKey, std::int64_t ADefault = 0) const {
    const TJson* v = Member(AKey);
    if (!v) return ADefault;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (v->is_number_unsigned()) {
      const auto u = v->template get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->template get<std::int64_t>();
    if (!v->is_number()) WrongType(AKey, kExpectNumber);
    const double d = v->template get<double>();
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return kMin;
    return static_cast<std::int64_t>(d);
  }

  // Any JSON number, truncated and held inside the 32-bit range.
  std::int32_t Int32(const char* AKey, std::int32_t ADefault = 0) const {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(Int64(AKey, ADefault),
                                                              std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }

  // An array of texts (each by the text rule); absent or null is empty.
  std::vector<std::string> TextList(const char* AKey) const {
    std::vector<std::string> result;
    const TJson* v = Member(AKey);
    if (!v) return result;
    if (!v->is_array()) WrongType(AKey, kExpectList);
    for (const TJson& e : *v) result.push_back(e.is_null() ? std::string() : AsText(e, AKey));
    return result;
  }

 private:
  std::string AsText(const TJson& AValue, const char* AKey) const {
    if (AValue.is_string()) return AValue.template get<std::string>();
    if (FRule == TTextRule::Lenient && (AValue.is_number() || AValue.is_boolean())) return AValue.dump();
    WrongType(AKey, kExpectText);
  }

  [[noreturn]] void WrongType(const char* AKey, const char* AExpected) const {
    if (FOnWrongType) FOnWrongType(AKey, AExpected);
    throw EJsonFieldError(AKey, AExpected);
  }

  const TJson& FObject;
  TTextRule FRule;
  TWrongType FOnWrongType;
};

}  // namespace qv
