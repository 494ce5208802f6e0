// URL-encoded forms (application/x-www-form-urlencoded): the bodies of
// token requests and the query strings of authorization URLs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace orvik::upstreamoauth {

// `FormValues` maps each key to its values in the order they came.
using FormValues = std::map<std::string, std::vector<std::string>>;

// `EncodeForm` writes the values with keys in sorted order, each key and
// value query-escaped (spaces as "+").
std::string EncodeForm(const FormValues& values);

// `ParseForm` reads "a=1&b=2&a=3"; a key without "=" has the empty value
// and empty pieces are skipped. A bad percent escape or a ";" separator
// fails: `invalid URL escape "%zz"`, "invalid semicolon separator in query".
base::Result<FormValues> ParseForm(std::string_view text);

// `QueryUnescape` undoes query escaping ("+" is a space).
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace orvik::upstreamoauth
