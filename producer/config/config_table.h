#pragma once
// The producer's option table: built-in defaults, the description of every option a
// configuration page may show (English and Chinese names, UTF-8), and the categories.
#include <span>

namespace zrp::config {

enum class OptType { Bool, Int, String, Enum };

// Where the current value of an option comes from: the application's store (read through
// the configuration callback) or a fixed text of the instance.
enum class Source { Stored, Model, Category, SoftVer, HardType, HardVer, ProducerId, DeviceId };

struct Item {
  const char* value;
  const char* zh;  // description shown with Chinese names
};

struct Option {
  const char* id;
  OptType type;
  const char* en;
  const char* zh;
  int setable = 1;
  const char* unitEn = nullptr;  // int only
  const char* unitZh = nullptr;
  bool hasMax = false;
  int max = 0;
  int min = 0;
  int maxLen = 0;  // string only; 0: none announced
  std::span<const Item> items = {};
  Source source = Source::Stored;
};

struct Category {
  const char* id;
  const char* en;
  const char* zh;
  std::span<const char* const> ids;
};

// The option of that resource type ("ST", "IV", "GPS"), or null.
const Option* findOption(const char* resType, const char* optId);
// The categories of that resource type (empty for other types).
std::span<const Category> categories(const char* resType);
// The built-in default of an option; "" for ids without one. F_IV_TextAdd is computed by
// the caller from the model.
const char* builtInDefault(const char* optId);

}  // namespace zrp::config
