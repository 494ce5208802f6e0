// Package authredact: removes credential values from free text before it is
// logged, recorded or shown.
#pragma once

#include <string>
#include <string_view>

namespace orvik::authredact {

// `Text` replaces the value of every credential assignment (access_token=,
// "client_secret": "...", api-key: ..., password=, ...) and of every Bearer or
// Basic credential of at least 16 characters with "[REDACTED]", keeping the
// name, separator and opening quote. The empty text stays empty. Safe from any
// thread.
std::string Text(std::string_view text);

}  // namespace orvik::authredact
