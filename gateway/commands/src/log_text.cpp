#include "gwcommands/log_text.h"

#include <strings.h>

namespace gw {

namespace {

bool is_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

bool iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool icontains(std::string_view text, std::string_view part)
{
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (iequal(text.substr(i, part.size()), part))
            return true;
    return false;
}

}  // namespace

bool is_secret_attribute(std::string_view name)
{
    return (name.size() >= 5 && iequal(name.substr(0, 5), "Token")) || icontains(name, "Password") ||
           iequal(name, "Psw") || iequal(name, "Key");
}

std::string mask_secrets(std::string_view xml)
{
    std::string out;
    out.reserve(xml.size());
    size_t i = 0;
    while (i < xml.size()) {
        const size_t eq = xml.find("=\"", i);
        if (eq == std::string_view::npos) {
            out.append(xml.substr(i));
            break;
        }
        size_t name_start = eq;
        while (name_start > i && is_name_char(xml[name_start - 1]))
            --name_start;
        out.append(xml.substr(i, eq + 2 - i));
        const size_t close = xml.find('"', eq + 2);
        const size_t value_end = close == std::string_view::npos ? xml.size() : close;
        if (is_secret_attribute(xml.substr(name_start, eq - name_start)))
            out.append("***");
        else
            out.append(xml.substr(eq + 2, value_end - (eq + 2)));
        i = value_end;
    }
    return out;
}

std::string loggable_platform_text(std::string_view text)
{
    if (text.find("C_EC_Register") != std::string_view::npos)
        return "(register request, not logged)";
    return mask_secrets(text);
}

}  // namespace gw
