// Regular expression built-ins on RE2, with a process-wide pattern cache.
#include <bitset>
#include <mutex>
#include <tuple>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/base/strings.h"
#include "lib/rego/internal/regex_cache.h"
#include "lib/rego/internal/regex_filter.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

// Defaulted out of line here, not in the header, so the class is declared in one place and its
// constructor and destructor are defined in this file.
CompiledRegex::CompiledRegex() = default;
CompiledRegex::~CompiledRegex() = default;

// MayMatch is a cheap pre-check that can only rule a match out. True means the caller must still
// run the full match; false means the literal filter found that the text cannot match. The filter
// is built from the pattern at most once, on the first call that passes the length check, and then
// shared by all threads.
bool CompiledRegex::MayMatch(const Value& text) const {
  // Below this the automaton reads the text about as quickly as the
  // filter would.
  constexpr size_t kMinFiltered = 64;
  // Short texts and entries whose pattern did not compile skip the filter and return true, so the
  // filter is never built for them.
  if (!re || text.as_string().size() < kMinFiltered) return true;
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // finished filter_.
  if (!filter_built_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(filter_mu_);
    // The second check under the mutex stops two threads that both saw false from building the
    // filter twice.
    if (!filter_built_.load(std::memory_order_relaxed)) {
      filter_ = LiteralFilter::Build(re->pattern());
      filter_built_.store(true, std::memory_order_release);
    }
  }
  // A null filter_ after building means there is no filter for this pattern, so every text may
  // match.
  return !filter_ || filter_->MayMatch(text.as_string(), StringIsASCII(text));
}

namespace {

// Patterns come from policies and configuration, so the set is small; the
// bound only keeps a policy that builds patterns from input from growing
// the cache without limit.
constexpr size_t kMaxCachedPatterns = 4096;

// One entry per distinct pattern text. Patterns that fail to compile are cached too, with a null
// re and their error text, so a bad pattern is parsed only once. Lookups take mu shared, and
// inserts take it exclusively.
struct RegexCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const CompiledRegex>> map;
};

RegexCache& Cache() {
  // Allocated and never deleted, so the cache is not destroyed at exit while another thread may
  // still be using it.
  static RegexCache* c = new RegexCache;
  return *c;
}

// Policies match on Go's wording of pattern errors ("missing closing ):
// `(`"), so RE2's error codes are given that text.
std::string GoErrorText(const RE2& re) {
  // Codes that set what get RE2's error argument appended. For example, pattern "(" gives "missing
  // closing ): `(`". The two codes that return early carry no argument, and unknown codes pass
  // RE2's own text through.
  const char* what = nullptr;
  switch (re.error_code()) {
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return re.error();
  }
  return fmt::format("{}: `{}`", what, re.error_arg());
}

}  // namespace

// Lookup under a shared lock, then compile outside any lock so other lookups are not blocked by a
// slow compile, then insert under the exclusive lock. Two threads that miss on the same pattern
// may both compile it. emplace keeps whichever entry landed first, and both get that entry back,
// so callers share one object per pattern.
std::shared_ptr<const CompiledRegex> GetRegex(std::string_view pattern) {
  RegexCache& c = Cache();
  std::string key(pattern);
  {
    std::shared_lock lock(c.mu);
    auto it = c.map.find(key);
    if (it != c.map.end()) return it->second;
  }
  auto cr = std::make_shared<CompiledRegex>();
  RE2::Options opts;
  // With logging off, bad policy patterns write nothing to RE2's log. The error reaches the caller
  // only through error_code and error_arg.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (re->ok()) {
    cr->re = std::move(re);
  } else {
    cr->error = GoErrorText(*re);
  }
  std::unique_lock lock(c.mu);
  // When full, the whole map is dropped rather than one entry. Entries still held by callers or by
  // thread-local fronts stay alive through their shared_ptr.
  if (c.map.size() >= kMaxCachedPatterns) c.map.clear();
  // If another thread inserted this pattern meanwhile, inserted is false, its entry is returned,
  // and cr is released.
  auto [it, inserted] = c.map.emplace(std::move(key), cr);
  return it->second;
}

// A per-thread front over GetRegex that serves repeated patterns without taking the shared lock.
// The returned object is kept alive by the shared_ptr the front holds.
const CompiledRegex& FastRegex(const std::string& pattern) {
  struct None {
    // None is an empty second key that always compares equal, so entries are told apart by the
    // pattern alone.
    bool operator==(const None&) const { return true; }
  };
  thread_local PatternFront<None, std::shared_ptr<const CompiledRegex>> front;
  return *front.Get(pattern, None{}, [](const std::string& p, None) { return GetRegex(p); });
}

namespace {

// Valid is pattern's compiled form, or the built-in's parse error. The
// reference stays valid until this thread's next lookup.
const CompiledRegex& Valid(std::string_view fn, const std::string& pattern) {
  const CompiledRegex& cr = FastRegex(pattern);
  // The message combines the built-in's prefix with the Go-style text from GoErrorText, e.g.
  // "error parsing regexp: missing closing ): `(`".
  if (!cr.re) ThrowBuiltin(fn, fmt::format("error parsing regexp: {}", cr.error));
  return cr;
}

// The dereference relies on Valid having thrown for any entry without a compiled re.
const re2::RE2& Compiled(std::string_view fn, const std::string& pattern) { return *Valid(fn, pattern).re; }

// RuneWidth is how far to step past an empty match at pos (1 at the end).
size_t RuneWidth(std::string_view s, size_t pos) {
  // At the end of the text the decoded size is 0, so the step is 1. This pushes pos past s.size()
  // and ends the FindAll loop. For example, with s "ab" and pos 2, pos becomes 3.
  size_t n = base::DecodeRune(s, pos).size;
  return n ? n : 1;
}

// Matches in Go's FindAll order, each a vector of groups (group 0 the whole
// match; an unmatched group has a null data pointer).
std::vector<std::vector<std::string_view>> FindAll(const re2::RE2& re, std::string_view s, int64_t n) {
  // A negative n means no limit, and n 0 gives no matches. Trace for "a*" over "baaac": an empty
  // match at 0 is kept; "aaa" is kept (1 to 4); the empty match at 4 is dropped because it starts
  // where "aaa" ended; the empty match at 5 is kept. The result is "", "aaa", "".
  std::vector<std::vector<std::string_view>> out;
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  size_t pos = 0;
  int64_t prev_end = -1;
  while ((n < 0 || static_cast<int64_t>(out.size()) < n) && pos <= s.size()) {
    // The whole text is passed with startpos rather than a substring, so ^ and \b see the bytes
    // before pos.
    if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) break;
    // Offsets come from pointer differences because group 0 points into s.
    size_t start = static_cast<size_t>(groups[0].data() - s.data());
    size_t end = start + groups[0].size();
    bool accept = true;
    // end == pos only for an empty match at pos. Stepping one rune on keeps the loop moving, and
    // stepping by rune keeps the next search from starting inside a UTF-8 sequence.
    if (end == pos) {
      // An empty match that touches the end of the previous match is skipped.
      if (static_cast<int64_t>(start) == prev_end) accept = false;
      pos += RuneWidth(s, pos);
    } else {
      pos = end;
    }
    // Updated for skipped matches as well, since only the most recent match end matters.
    prev_end = static_cast<int64_t>(end);
    if (accept) {
      std::vector<std::string_view> g;
      // An unmatched group becomes a view with a null data pointer and size 0.
      for (const auto& sp : groups) g.emplace_back(sp.data(), sp.size());
      out.push_back(std::move(g));
    }
  }
  return out;
}

std::optional<Value> RegexMatch(BuiltinContext&, Args a) {
  const std::string& p = StrArg("regex.match", a, 0);
  const std::string& s = StrArg("regex.match", a, 1);
  const CompiledRegex& cr = Valid("regex.match", p);
  // MayMatch gets the argument Value (a[1]) rather than s. PartialMatch is an unanchored search,
  // so "b" matches "abc".
  return Value::Bool(cr.MayMatch(a[1]) && re2::RE2::PartialMatch(s, *cr.re));
}

// regex.template_match: the text between the delimiters is a regular
// expression, the rest literal; the whole value must match.
std::optional<Value> RegexTemplateMatch(BuiltinContext&, Args a) {
  // Builds one anchored pattern from the template. For tmpl "urn:{[a-z]+}:x" with "{" and "}", the
  // literal parts are escaped by QuoteMeta and the expression is wrapped in a non-capturing group:
  // ^urn\:(?:[a-z]+)\:x$. So "urn:abc:x" matches and "urn:abc:xy" does not.
  constexpr const char* kFn = "regex.template_match";
  const std::string& tmpl = StrArg(kFn, a, 0);
  const std::string& value = StrArg(kFn, a, 1);
  const std::string& open = StrArg(kFn, a, 2);
  const std::string& close = StrArg(kFn, a, 3);
  // An empty delimiter would be found by find at every position, so it could never mark where an
  // expression starts or ends.
  if (open.empty() || close.empty()) ThrowBuiltin(kFn, "delimiters must not be empty");
  std::string pattern = "^";
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t st = tmpl.find(open, i);
    if (st == std::string::npos) {
      pattern += re2::RE2::QuoteMeta(tmpl.substr(i));
      break;
    }
    pattern += re2::RE2::QuoteMeta(tmpl.substr(i, st - i));
    // The expression ends at the closing delimiter that balances the
    // opening one, so that expressions may contain the delimiters.
    size_t j = st + open.size();
    int depth = 1;
    size_t end = std::string::npos;
    while (j < tmpl.size()) {
      // Close is tested before open. For "{a{2}}" the depth goes 1, 2, 1, 0 and the expression is
      // "a{2}". When both delimiters are the same string, the first one found after the opening
      // one always closes.
      if (tmpl.compare(j, close.size(), close) == 0) {
        if (--depth == 0) {
          end = j;
          break;
        }
        j += close.size();
      } else if (tmpl.compare(j, open.size(), open) == 0) {
        ++depth;
        j += open.size();
      } else {
        ++j;
      }
    }
    // Reached when the template ends before the depth returns to 0, e.g. "x{[a-z]".
    if (end == std::string::npos) ThrowBuiltin(kFn, fmt::format("unbalanced braces in template {}", tmpl));
    pattern += "(?:" + tmpl.substr(st + open.size(), end - st - open.size()) + ")";
    // Scanning resumes after the closing delimiter, so text after it is literal again.
    i = end + close.size();
  }
  pattern += "$";
  // The assembled pattern is compiled through the shared cache. An invalid expression inside the
  // delimiters throws here, and the error text describes the assembled pattern.
  const re2::RE2& re = Compiled(kFn, pattern);
  return Value::Bool(re2::RE2::PartialMatch(value, re));
}

// ---- regex.globs_match ----

// Patterns of the restricted syntax (literals, '.', classes, '*', '+',
// escapes) as a small automaton over byte sets.
struct GlobNFA {
  // One position of the pattern: the bytes it accepts, plus an optional repeat mark. Atoms are
  // matched in order, one byte per step.
  struct Atom {
    std::bitset<256> set;
    char rep = 0;  // 0, '*' or '+'
  };
  std::vector<Atom> atoms;
};

// Works on bytes, not runes, so '.' accepts any single byte. For example, "a[0-9]+" gives two
// atoms: {a}, then {0..9} marked '+'. Returns nullopt for anything outside the subset: a leading
// or doubled repeat, a trailing backslash, an unclosed or empty class, or a reversed range.
std::optional<GlobNFA> ParseGlobRegex(const std::string& p) {
  GlobNFA n;
  size_t i = 0;
  while (i < p.size()) {
    GlobNFA::Atom at;
    char c = p[i];
    if (c == '*' || c == '+') {
      // Rejects a repeat with nothing before it and a second repeat on one atom, such as "**" or
      // "*+".
      if (n.atoms.empty() || n.atoms.back().rep) return std::nullopt;
      n.atoms.back().rep = c;
      ++i;
      continue;
    }
    if (c == '.') {
      at.set.set();
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      // The escaped byte stands for itself.
      at.set.set(static_cast<unsigned char>(p[i + 1]));
      i += 2;
    } else if (c == '[') {
      size_t j = i + 1;
      // A '^' right after '[' negates the whole class. It is applied only after all ranges are
      // collected.
      bool neg = j < p.size() && p[j] == '^';
      if (neg) ++j;
      bool any = false;
      while (j < p.size() && p[j] != ']') {
        unsigned char lo = static_cast<unsigned char>(p[j]);
        // Inside a class a backslash takes the next byte literally, so "\]" does not close the
        // class.
        if (lo == '\\' && j + 1 < p.size()) lo = static_cast<unsigned char>(p[++j]);
        unsigned char hi = lo;
        // A '-' is a range only when a byte other than ']' follows it. In "[a-]" the '-' is read
        // as a plain byte on the next pass.
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          hi = static_cast<unsigned char>(p[j + 2]);
          j += 2;
        }
        // A reversed range such as "[z-a]" is rejected rather than read as empty.
        if (hi < lo) return std::nullopt;
        for (unsigned v = lo; v <= hi; ++v) at.set.set(v);
        any = true;
        ++j;
      }
      // j reaching the end means there was no ']'. any being false rejects "[]" and "[^]".
      if (j >= p.size() || !any) return std::nullopt;
      if (neg) at.set.flip();
      i = j + 1;
    } else {
      at.set.set(static_cast<unsigned char>(c));
      ++i;
    }
    n.atoms.push_back(at);
  }
  return n;
}

// States are positions between atoms; epsilon closure skips starred atoms.
void GlobClosure(const GlobNFA& n, size_t s, std::vector<size_t>& out) {
  out.push_back(s);
  while (s < n.atoms.size() && n.atoms[s].rep == '*') out.push_back(++s);
}

// True when some non-empty byte string is accepted by both patterns. For example, "a.*" and ".*b"
// share "ab", while "a+" and "b+" share nothing.
std::optional<Value> RegexGlobsMatch(BuiltinContext&, Args a) {
  constexpr const char* kFn = "regex.globs_match";
  auto n1 = ParseGlobRegex(StrArg(kFn, a, 0));
  auto n2 = ParseGlobRegex(StrArg(kFn, a, 1));
  if (!n1) ThrowBuiltin(kFn, fmt::format("input:{} is not a valid glob pattern", a[0].as_string()));
  if (!n2) ThrowBuiltin(kFn, fmt::format("input:{} is not a valid glob pattern", a[1].as_string()));
  // Search the product automaton for a path that consumes at least one
  // byte and ends accepting in both.
  size_t w2 = n2->atoms.size() + 1;
  // One flag per (state of the first pattern, state of the second, consumed) triple. Each row has
  // w2 entries because a pattern with k atoms has k + 1 states. The consumed bit keeps states
  // reached before the first byte apart from the same states reached after it.
  std::vector<uint8_t> seen((n1->atoms.size() + 1) * w2 * 2, 0);
  std::vector<std::tuple<size_t, size_t, bool>> todo;
  // Queues every pair from the two closures that has not been seen, so each triple is explored at
  // most once and the search ends even when the patterns loop.
  auto push = [&](size_t x, size_t y, bool consumed) {
    std::vector<size_t> cx, cy;
    GlobClosure(*n1, x, cx);
    GlobClosure(*n2, y, cy);
    for (size_t p : cx) {
      for (size_t q : cy) {
        size_t key = (p * w2 + q) * 2 + (consumed ? 1 : 0);
        if (!seen[key]) {
          seen[key] = 1;
          todo.emplace_back(p, q, consumed);
        }
      }
    }
  };
  push(0, 0, false);
  while (!todo.empty()) {
    auto [p, q, consumed] = todo.back();
    todo.pop_back();
    if (consumed && p == n1->atoms.size() && q == n2->atoms.size()) return Value::Bool(true);
    // Once either pattern is at its end it cannot take another byte, so this pair leads nowhere
    // further.
    if (p == n1->atoms.size() || q == n2->atoms.size()) continue;
    const auto& a1 = n1->atoms[p];
    const auto& a2 = n2->atoms[q];
    // A step needs one byte that both atoms accept.
    if ((a1.set & a2.set).none()) continue;
    // After one byte an atom may repeat (stay) when starred or plussed.
    for (size_t np : {p + 1, a1.rep ? p : p + 1}) {
      for (size_t nq : {q + 1, a2.rep ? q : q + 1}) push(np, nq, true);
    }
  }
  return Value::Bool(false);
}

std::optional<Value> RegexIsValid(BuiltinContext&, Args a) {
  // Non-strings give false instead of a type error. Invalid patterns come back from the cache with
  // a null re.
  if (!a[0].is_string()) return Value::Bool(false);
  return Value::Bool(FastRegex(a[0].as_string()).re != nullptr);
}

std::optional<Value> RegexFindN(BuiltinContext&, Args a) {
  const std::string& p = StrArg("regex.find_n", a, 0);
  const std::string& s = StrArg("regex.find_n", a, 1);
  int64_t n = IntArg("regex.find_n", a, 2);
  const re2::RE2& re = Compiled("regex.find_n", p);
  std::vector<Value> out;
  // Only group 0, the whole match, is kept, and at most n matches are returned (all of them when n
  // is negative).
  for (const auto& m : FindAll(re, s, n)) out.push_back(Value::String(std::string(m[0])));
  return Value::Array(std::move(out));
}

std::optional<Value> RegexFindAllSubmatch(BuiltinContext&, Args a) {
  const char* fn = "regex.find_all_string_submatch_n";
  const std::string& p = StrArg(fn, a, 0);
  const std::string& s = StrArg(fn, a, 1);
  int64_t n = IntArg(fn, a, 2);
  const re2::RE2& re = Compiled(fn, p);
  std::vector<Value> out;
  for (const auto& m : FindAll(re, s, n)) {
    std::vector<Value> g;
    // Each match becomes an array with the whole match first, then one entry per group. An
    // unmatched group becomes "".
    for (const auto& x : m) g.push_back(Value::String(std::string(x)));
    out.push_back(Value::Array(std::move(g)));
  }
  return Value::Array(std::move(out));
}

std::optional<Value> RegexSplit(BuiltinContext&, Args a) {
  const std::string& p = StrArg("regex.split", a, 0);
  const std::string& s = StrArg("regex.split", a, 1);
  const re2::RE2& re = Compiled("regex.split", p);
  std::vector<Value> out;
  // A non-empty pattern on an empty text gives [""]. An empty pattern on an empty text goes on to
  // the loop, where its only match ends at 0, so the result is [].
  if (!p.empty() && s.empty()) {
    out.push_back(Value::String(""));
    return Value::Array(std::move(out));
  }
  size_t beg = 0, end = 0;
  // beg is where the current piece starts. Each match closes the piece s[beg, match start). A
  // match that ends at 0 adds no piece. Trace for "x*" on "ab": the empty match at 0 adds nothing,
  // the one at 1 adds "a", and the one at 2 adds "b".
  for (const auto& m : FindAll(re, s, -1)) {
    size_t ms = static_cast<size_t>(m[0].data() - s.data());
    size_t me = ms + m[0].size();
    end = ms;
    if (me != 0) out.push_back(Value::String(s.substr(beg, end - beg)));
    beg = me;
  }
  // end holds the start of the last match, so the tail is added unless that match began at the end
  // of the text. "," on "a," gives "a" and then the empty tail "".
  if (end != s.size()) out.push_back(Value::String(s.substr(beg)));
  return Value::Array(std::move(out));
}

// Go's Regexp.Expand for $1, ${1}, $name, ${name} and $$.
void Expand(std::string& out, std::string_view tmpl, const re2::RE2& re, const std::vector<std::string_view>& groups) {
  // Digit-only names are group numbers. Any other name is looked up among the pattern's named
  // groups. An unknown name, a number past the last group, or a number above 100000 (checked while
  // parsing, so idx cannot overflow) yields an empty view, and nothing is written for it.
  const auto& names = re.NamedCapturingGroups();
  auto group = [&](std::string_view name) -> std::string_view {
    bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
      size_t idx = 0;
      for (char c : name) {
        idx = idx * 10 + static_cast<size_t>(c - '0');
        if (idx > 100000) return {};
      }
      return idx < groups.size() ? groups[idx] : std::string_view();
    }
    auto it = names.find(std::string(name));
    if (it == names.end()) return {};
    return static_cast<size_t>(it->second) < groups.size() ? groups[static_cast<size_t>(it->second)] : std::string_view();
  };
  auto is_name = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '$') {
      out.push_back(tmpl[i++]);
      continue;
    }
    // "$$" writes a single '$'.
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    size_t j = i + 1;
    std::string_view name;
    // ${name} needs at least one name byte and a closing brace. Otherwise the '$' is copied and
    // scanning resumes right after it.
    if (j < tmpl.size() && tmpl[j] == '{') {
      size_t k = j + 1;
      while (k < tmpl.size() && is_name(tmpl[k])) ++k;
      if (k < tmpl.size() && tmpl[k] == '}' && k > j + 1) {
        name = tmpl.substr(j + 1, k - j - 1);
        i = k + 1;
      } else {
        out.push_back('$');
        ++i;
        continue;
      }
    } else {
      // A bare $name takes the longest run of name bytes, so "$1x" names a group called "1x", not
      // group 1 followed by "x". Such a name usually matches nothing and expands to "".
      size_t k = j;
      while (k < tmpl.size() && is_name(tmpl[k])) ++k;
      if (k == j) {
        out.push_back('$');
        ++i;
        continue;
      }
      name = tmpl.substr(j, k - j);
      i = k;
    }
    out += group(name);
  }
}

// The argument order is text, pattern, replacement. Text between matches is copied unchanged, and
// each match is replaced by the expanded template. For example, "(\w)-(\w)" with "$2-$1" turns
// "a-b" into "b-a".
std::optional<Value> RegexReplace(BuiltinContext&, Args a) {
  const std::string& s = StrArg("regex.replace", a, 0);
  const std::string& p = StrArg("regex.replace", a, 1);
  const std::string& repl = StrArg("regex.replace", a, 2);
  const re2::RE2& re = Compiled("regex.replace", p);
  const auto matches = FindAll(re, s, -1);
  // Nothing to replace: the text itself, without a copy (policies run
  // replacements over long texts that mostly have nothing to replace).
  if (matches.empty()) return a[0];
  std::string out;
  size_t last = 0;
  for (const auto& m : matches) {
    size_t ms = static_cast<size_t>(m[0].data() - s.data());
    // ms is never below last, because FindAll returns matches in order without overlap.
    out.append(s, last, ms - last);
    Expand(out, repl, re, m);
    last = ms + m[0].size();
  }
  out.append(s, last, std::string::npos);
  return Value::String(std::move(out));
}

}  // namespace

void RegisterRegex(BuiltinMap& m) {
  Add(m, "regex.match", 2, RegexMatch);
  // re_match is a second name for the same handler.
  Add(m, "re_match", 2, RegexMatch);
  Add(m, "regex.is_valid", 1, RegexIsValid);
  Add(m, "regex.find_n", 3, RegexFindN);
  Add(m, "regex.find_all_string_submatch_n", 3, RegexFindAllSubmatch);
  Add(m, "regex.split", 2, RegexSplit);
  Add(m, "regex.replace", 3, RegexReplace);
  Add(m, "regex.template_match", 4, RegexTemplateMatch);
  Add(m, "regex.globs_match", 2, RegexGlobsMatch);
}

}  // namespace orvik::rego::internal
