// The canonical form of a text value, for guardrail checks that must not be
// passed by respelling the same content.
//
//   jsonscan::Canonical("..%252f..%c0%afetc")  // "../../etc"
//   jsonscan::Canonical("http://0xa9fea9fe/")   // "http://169.254.169.254/"
//
// Canonical undoes, in this order: percent-encoding, HTML character
// references and \u / \x escapes (repeated until stable, at most four
// rounds, so "%252f" ends as "/"); overlong UTF-8 (decoded to the character
// it spells, so it meets the same checks as the plain character; other
// invalid bytes become U+FFFD); zero-width and bidirectional-control
// characters; Unicode compatibility forms (NFKC) and look-alike slashes and
// dots; backslashes, repeated slashes, "/./" and a trailing "/.." of paths;
// and IP literals of hosts in any notation (decimal, hex, octal, short or
// IPv4-mapped IPv6), which become dotted quads. Case is kept: FoldCase
// gives the form for checks that ignore case.
//
// Each step is linear in the text, so the cost is bounded by a small
// multiple of the input's length.
#pragma once

#include <string>
#include <string_view>

namespace orvik::jsonscan {

std::string Canonical(std::string_view text);
// CanonicalInto puts the canonical form into out and returns true when it
// differs from the text; otherwise it returns false and leaves out as it
// was, having copied nothing.
bool CanonicalInto(std::string_view text, std::string& out);

// FoldCase lower-cases ASCII letters (Canonical has already mapped the
// full-width and other compatibility letters to ASCII).
std::string FoldCase(std::string_view text);

}  // namespace orvik::jsonscan
