// What may be logged of a secret. Passwords, password hashes, proxy passwords and media
// tokens never reach a log; session tokens and other identifiers that double as
// credentials are shown by their first 8 characters only.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The one list of secret names, letter case ignored: Token*, *Password*, Psw and Key.
bool is_secret_name(std::string_view name);

// The text with the value of every name="value" or name='value' pair whose name is secret
// (inside a tag or not, spaces around '=' allowed) and the text of every element whose
// name is secret replaced by "***". Works on any text, well-formed or not: a value whose
// closing quote is missing is masked to the end.
std::string mask_secrets(std::string_view text);

// An identifier as a log shows it: its first 8 characters and "...", or as many '*' as
// it has characters when it has no more than 8.
std::string short_id(std::string_view id);

// Every run of 32 or more hexadecimal digits (a session token, a play or download id) cut
// to its first 8 digits followed by "...".
std::string mask_ids(std::string_view text);

}  // namespace text
