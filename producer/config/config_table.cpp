// The option table, written like the configuration page it describes.
#include "config_table.h"

#include <cstring>

namespace zrp::config {
namespace {

// The first text of each item is the exact value check() accepts and that is stored; parseVATrans
// maps any text other than "Wired" or "Wireless" to Adaptive, so renaming a value here changes the
// mode it selects.
constexpr Item kVATrans[] = {
    {"Wired", "有线传输"},
    {"Wireless", "无线传输"},
    {"Adaptive", "自适应无线传输"},
};
// parseTalkTrans treats every text but "TCP" as UDP.
constexpr Item kTalkTrans[] = {
    {"TCP", "TCP传输"},
    {"UDP", "UDP传输"},
};
constexpr Item kRotate[] = {
    {"None", "不旋转"},
    {"DEG90", "90度旋转"},
    {"DEG270", "270度旋转"},
};
// Shared by all four alignment options; a value is accepted only on an exact, case-sensitive
// match.
constexpr Item kAlign[] = {
    {"LeftTop", "左上对齐"},
    {"RightTop", "右上对齐"},
    {"LeftBottom", "左下对齐"},
    {"RightBottom", "右下对齐"},
};

// Sets hasMax, so check() bounds the value by max instead of by the send-cycle cap; for example,
// the bitrate accepts 64 to 10240. The same unit text serves both languages.
Option int_option(const char* id, const char* en, const char* zh, int min, int max, const char* unit = nullptr) {
  return {.id = id,
          .type = OptType::Int,
          .en = en,
          .zh = zh,
          .unitEn = unit,
          .unitZh = unit,
          .hasMax = true,
          .max = max,
          .min = min};
}
// The 0 to 1 range comes from check(), not from these fields, which keep min and max at 0.
Option bool_option(const char* id, const char* en, const char* zh) {
  return {.id = id, .type = OptType::Bool, .en = en, .zh = zh};
}
Option enum_option(const char* id, const char* en, const char* zh, std::span<const Item> items) {
  return {.id = id, .type = OptType::Enum, .en = en, .zh = zh, .items = items};
}
// check() compares strlen, so the 255 limit counts bytes: fewer Chinese characters fit than ASCII
// ones.
Option text_option(const char* id, const char* en, const char* zh) {
  return {.id = id, .type = OptType::String, .en = en, .zh = zh, .maxLen = 255};
}
// A station text the platform shows but cannot set.
Option info_option(const char* id, const char* en, const char* zh, Source source = Source::Stored) {
  // setable 0 makes onSetConfig refuse a String option with kNotSupported. With the default
  // Source::Stored, the value is read through the configuration callback.
  return {.id = id, .type = OptType::String, .en = en, .zh = zh, .setable = 0, .source = source};
}

// Station (category Info): fixed texts of the instance and a few stored values.
const Option kST[] = {
    info_option("F_ST_Model", "Model", "设备型号", Source::Model),
    info_option("F_ST_Category", "Category", "设备类别", Source::Category),
    info_option("F_ST_SoftwareVersion", "Firmware Version", "固件版本", Source::SoftVer),
    info_option("F_ST_HardwareModel", "Firmware Name", "固件包名", Source::HardType),
    info_option("F_ST_HardwareVersion", "Hard Version", "硬件版本", Source::HardVer),
    info_option("F_ST_ProducerID", "Producer ID", "厂商ID", Source::ProducerId),
    info_option("F_ST_DeviceID", "Device ID", "设备ID", Source::DeviceId),
    enum_option("F_ST_TransmitMode", "VA Transmit Mode", "音视频流传输方式", kVATrans),
    info_option("F_ST_AuthStatus", "Auth Status", "认证状态"),
    info_option("F_ST_AuthType", "Auth Type", "认证类型"),
    enum_option("F_OA_TransmitMode", "Talk Transmit Mode", "对讲传输方式", kTalkTrans),
};

// Video input: encoder, overlays and their positions; every option can be set.
const Option kIV[] = {
    int_option("F_IV_BitRate", "Bitrate", "目标码率", 64, 10240, "Kbps"),
    int_option("F_IV_FrameRate", "Frame Rate", "目标帧率", 1, 30),
    int_option("F_IV_ABRPriority", "ABR Priority", "连贯清晰系数", 0, 100),
    bool_option("F_IV_EnableMirror", "Enable Mirror", "启用镜像"),
    bool_option("F_IV_EnableUpset", "Enable Upset", "启用翻转"),
    enum_option("F_IV_RotateMode", "Rotate Mode", "旋转模式", kRotate),
    bool_option("F_IA_EnableAudio", "Enable Audio", "启用伴音"),
    bool_option("F_IV_AddText", "Add Name", "叠加名称"),
    bool_option("F_IV_AddCustomText", "Add Custom Text", "叠加自定义文字"),
    bool_option("F_IV_AddTime", "Add Time", "叠加时间"),
    bool_option("F_IV_AddGPS", "Add GNSS", "叠加定位信息"),
    bool_option("F_IV_AddLumiBattery", "Add Luminosity and Battery", "叠加光强电量"),
    text_option("F_IV_TextAdd", "Text Add", "叠加的名称"),
    text_option("F_IV_CustomTextAdd", "Custom Text", "自定义文字"),
    enum_option("F_IV_TextAlign", "Name Align", "名称对齐方式", kAlign),
    int_option("F_IV_TextAddXPos", "Name X Position", "名称的X坐标", 0, 100, "%"),
    int_option("F_IV_TextAddYPos", "Name Y Position", "名称的Y坐标", 0, 100, "%"),
    enum_option("F_IV_CustomTextAlign", "Custom Text Align", "自定义文字对齐方式", kAlign),
    int_option("F_IV_CustomTextAddXPos", "Custom Text X Position", "自定义文字的X坐标", 0, 100, "%"),
    int_option("F_IV_CustomTextAddYPos", "Custom Text Y Position", "自定义文字的Y坐标", 0, 100, "%"),
    enum_option("F_IV_TimeAlign", "Time Align", "时间对齐方式", kAlign),
    int_option("F_IV_TimeAddXPos", "Time X Position", "时间的X坐标", 0, 100, "%"),
    int_option("F_IV_TimeAddYPos", "Time Y Position", "时间的Y坐标", 0, 100, "%"),
    enum_option("F_IV_GPSAlign", "GNSS Align", "定位信息对齐方式", kAlign),
    int_option("F_IV_GPSAddXPos", "GNSS X Position", "定位信息的X坐标", 0, 100, "%"),
    int_option("F_IV_GPSAddYPos", "GNSS Y Position", "定位信息的Y坐标", 0, 100, "%"),
    int_option("F_IV_AddRatio", "Add Text Ratio", "叠加字体大小", 1, 5),
};

// GPS: the send interval has a minimum and no announced maximum.
const Option kGPS[] = {
    {.id = "F_GPS_SendCycle",
     .type = OptType::Int,
     .en = "Send Interval",
     .zh = "定位数据发送间隔",
     .unitEn = "s",
     .unitZh = "秒",
     .min = 1},
};

// Categories name options only by id string; nothing checks these ids against kST, so a mismatch
// names an option findOption cannot find.
constexpr const char* kInfoIds[] = {
    "F_ST_Model",           "F_ST_Category",   "F_ST_SoftwareVersion", "F_ST_HardwareModel",
    "F_ST_HardwareVersion", "F_ST_ProducerID", "F_ST_DeviceID",        "F_ST_TransmitMode",
    "F_ST_AuthStatus",      "F_ST_AuthType",   "F_OA_TransmitMode",
};
constexpr const char* kEncoderIds[] = {
    "F_IV_BitRate",     "F_IV_FrameRate",  "F_IV_ABRPriority", "F_IV_EnableMirror",
    "F_IV_EnableUpset", "F_IV_RotateMode", "F_IA_EnableAudio",
};
constexpr const char* kOSDIds[] = {
    "F_IV_AddText",        "F_IV_AddCustomText", "F_IV_AddTime",       "F_IV_AddGPS",
    "F_IV_AddLumiBattery", "F_IV_TextAdd",       "F_IV_CustomTextAdd",
};
constexpr const char* kOSDPosIds[] = {
    "F_IV_TextAlign",         "F_IV_TextAddXPos", "F_IV_TextAddYPos", "F_IV_CustomTextAlign", "F_IV_CustomTextAddXPos",
    "F_IV_CustomTextAddYPos", "F_IV_TimeAlign",   "F_IV_TimeAddXPos", "F_IV_TimeAddYPos",     "F_IV_GPSAlign",
    "F_IV_GPSAddXPos",        "F_IV_GPSAddYPos",  "F_IV_AddRatio",
};
constexpr const char* kGNNSIds[] = {"F_GPS_SendCycle"};

constexpr Category kSTCategories[] = {{"Info", "Info.", "设备信息", kInfoIds}};
constexpr Category kIVCategories[] = {
    {"Encoder", "Encoder", "视频编码", kEncoderIds},
    {"OSD", "OSD", "字幕叠加", kOSDIds},
    {"OSDPos", "OSDPos", "叠加位置", kOSDPosIds},
};
constexpr Category kGPSCategories[] = {{"GNNS", "GNNS", "卫星定位", kGNNSIds}};

struct Default {
  const char* id;
  const char* value;
};
// builtInDefault searches this list linearly and returns the first match. F_IV_TextAdd has no
// entry because readConfig builds its default from the model. C_IV_IAParam has a default but no
// option in any table.
constexpr Default kDefaults[] = {
    {"F_ST_TransmitMode", "Adaptive"},
    {"F_OA_TransmitMode", "UDP"},
    {"F_IV_BitRate", "4096"},
    {"F_IV_FrameRate", "25"},
    {"F_IV_ABRPriority", "60"},
    {"F_IV_AddText", "1"},
    {"F_IV_AddCustomText", "0"},
    {"F_IV_AddTime", "1"},
    {"F_IV_AddGPS", "1"},
    {"F_IV_AddLumiBattery", "0"},
    {"F_IV_TextAlign", "RightBottom"},
    {"F_IV_TextAddXPos", "2"},
    {"F_IV_TextAddYPos", "2"},
    {"F_IV_CustomTextAdd", ""},
    {"F_IV_CustomTextAlign", "LeftBottom"},
    {"F_IV_CustomTextAddXPos", "2"},
    {"F_IV_CustomTextAddYPos", "2"},
    {"F_IV_TimeAlign", "LeftTop"},
    {"F_IV_TimeAddXPos", "2"},
    {"F_IV_TimeAddYPos", "2"},
    {"F_IV_GPSAlign", "RightTop"},
    {"F_IV_GPSAddXPos", "2"},
    {"F_IV_GPSAddYPos", "2"},
    {"F_IV_AddRatio", "1"},
    {"F_IV_EnableMirror", "0"},
    {"F_IV_EnableUpset", "0"},
    {"F_IV_RotateMode", "None"},
    {"F_IA_EnableAudio", "1"},
    {"F_GPS_SendCycle", "10"},
    {"C_IV_IAParam", "<Param><IAParam /></Param>"},
};

// Works over any array of Option by linear strcmp; optId must not be null, which findOption
// ensures.
template <typename T>
const Option* find_in(const T& table, const char* optId) {
  for (const Option& o : table)
    if (std::strcmp(o.id, optId) == 0) return &o;
  return nullptr;
}

}  // namespace

// Returns null for a null argument, an unknown or differently cased type, or an id missing from
// that type's table. kGPS gives its send cycle no maximum, so check() caps it at a day.
const Option* findOption(const char* resType, const char* optId) {
  if (!resType || !optId) return nullptr;
  if (std::strcmp(resType, "ST") == 0) return find_in(kST, optId);
  if (std::strcmp(resType, "IV") == 0) return find_in(kIV, optId);
  if (std::strcmp(resType, "GPS") == 0) return find_in(kGPS, optId);
  return nullptr;
}

// The spans refer to static arrays and stay valid for the life of the program.
std::span<const Category> categories(const char* resType) {
  if (!resType) return {};
  if (std::strcmp(resType, "ST") == 0) return kSTCategories;
  if (std::strcmp(resType, "IV") == 0) return kIVCategories;
  if (std::strcmp(resType, "GPS") == 0) return kGPSCategories;
  return {};
}

// Returns "" rather than null for a null or unknown id, so callers can pass the result straight to
// strcmp or to a callback.
const char* builtInDefault(const char* optId) {
  if (!optId) return "";
  for (const Default& d : kDefaults)
    if (std::strcmp(d.id, optId) == 0) return d.value;
  return "";
}

}  // namespace zrp::config
