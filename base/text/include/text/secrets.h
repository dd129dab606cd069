// What may be logged of a secret. Passwords, password hashes, proxy passwords and media
// tokens never reach a log; session tokens and other identifiers that double as
// credentials are shown by their first 8 characters only.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The one list of secret names, letter case ignored: Token*, *Password*, *Passwd*, *Pwd*,
// *Psw* and Key.
bool is_secret_name(std::string_view name);

// The text with every value of a secret name replaced by "***", in whatever form a logged
// text carries it: attributes and pairs name="value", name='value' and name=value (blanks
// around '=' allowed, inside a tag or not), JSON members "name": "value", each of these with
// escaped quotes as they stand inside a JSON or JavaScript string, and the text (a CDATA
// section included) of every element whose name is secret. Works on any text, well-formed
// or not: a value whose closing quote is missing is masked to the end.
std::string mask_secrets(std::string_view text);

// An identifier as a log shows it: its first 8 characters and "...", or as many '*' as
// it has characters when it has no more than 8.
std::string short_id(std::string_view id);

// Every run of 32 or more hexadecimal digits (a session token, a play or download id) cut
// to its first 8 digits followed by "...".
std::string mask_ids(std::string_view text);

}  // namespace text
