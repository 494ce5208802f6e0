#include "lib/rego/internal/regex_filter.h"

#include <re2/filtered_re2.h>

#include <algorithm>
#include <bitset>
#include <cstring>

#include "lib/base/strings.h"

namespace orvik::rego::internal {

namespace {

// More atoms than this are not worth looking for one by one.
constexpr size_t kMaxAtoms = 64;
// memchr passes over the text; beyond this the automaton is about as quick.
constexpr size_t kMaxPasses = 16;

bool Letter(char c) { return c >= 'a' && c <= 'z'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Rank: how often a byte turns up in the text policies read, roughly;
// letters and blanks are everywhere and are never looked for (an atom made
// of them only counts as present), digits and the punctuation of paths and
// sentences are looked for after the rest.
int Rank(char c) {
  if (Letter(c) || c == ' ') return 100;
  if (c >= '0' && c <= '9') return 30;
  if (c != '\0' && std::strchr("./-_,:\n", c)) return 20;
  return 10;
}

bool EqualFold(const char* text, const std::string& atom) {
  for (size_t i = 0; i < atom.size(); ++i) {
    if (Lower(text[i]) != atom[i]) return false;
  }
  return true;
}

}  // namespace

// Anchor: one byte to look for, and the atoms that hold it where.
struct LiteralFilter::Anchor {
  char byte;
  std::vector<std::pair<size_t, size_t>> atoms;  // atom, offset of the byte in it
};

LiteralFilter::LiteralFilter() = default;
LiteralFilter::~LiteralFilter() = default;

std::unique_ptr<const LiteralFilter> LiteralFilter::Build(const std::string& pattern) {
  std::unique_ptr<LiteralFilter> f(new LiteralFilter);
  f->tree_ = std::make_unique<re2::FilteredRE2>(1);
  RE2::Options opts;
  opts.set_log_errors(false);
  int id = 0;
  if (f->tree_->Add(pattern, opts, &id) != RE2::NoError) return nullptr;
  f->tree_->Compile(&f->atoms_);
  if (f->atoms_.empty() || f->atoms_.size() > kMaxAtoms) return nullptr;
  // Each atom that holds a byte other than letters and blanks is looked for
  // by its rarest such byte; atoms sharing that byte are looked for
  // together. The rest count as present.
  std::vector<Anchor> anchors;
  std::vector<int> present;
  for (size_t i = 0; i < f->atoms_.size(); ++i) {
    const std::string& atom = f->atoms_[i];
    size_t at = 0;
    for (size_t k = 1; k < atom.size(); ++k) {
      if (Rank(atom[k]) < Rank(atom[at])) at = k;
    }
    if (atom.empty() || !base::IsASCII(atom) || Rank(atom[at]) == 100) {
      present.push_back(static_cast<int>(i));
      continue;
    }
    const char b = atom[at];
    auto it = std::find_if(anchors.begin(), anchors.end(), [&](const Anchor& x) { return x.byte == b; });
    if (it == anchors.end()) it = anchors.insert(anchors.end(), Anchor{b, {}});
    it->atoms.emplace_back(i, at);
  }
  // The fewest and rarest bytes to look for: anchors are taken, rarest
  // first, until the absence of their atoms rules the expression out with
  // every other atom counted as present.
  std::stable_sort(anchors.begin(), anchors.end(),
                   [](const Anchor& a, const Anchor& b) { return Rank(a.byte) < Rank(b.byte); });
  for (size_t taken = 0; taken < anchors.size() && taken < kMaxPasses; ++taken) {
    std::vector<int> assumed = present;
    for (size_t k = taken + 1; k < anchors.size(); ++k) {
      for (const auto& [atom, off] : anchors[k].atoms) assumed.push_back(static_cast<int>(atom));
    }
    std::vector<int> potential;
    f->tree_->AllPotentials(assumed, &potential);
    if (potential.empty()) {
      anchors.resize(taken + 1);
      f->anchors_ = std::move(anchors);
      f->unsearched_ = std::move(assumed);
      return f;
    }
  }
  return nullptr;
}

bool LiteralFilter::MayMatch(std::string_view text) const {
  if (!base::IsASCII(text)) return true;
  std::bitset<kMaxAtoms> found;
  bool any = false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const Anchor& a : anchors_) {
    size_t left = a.atoms.size();
    for (const char* p = begin; left > 0 && p < end; ++p) {
      p = static_cast<const char*>(std::memchr(p, a.byte, static_cast<size_t>(end - p)));
      if (!p) break;
      const size_t pos = static_cast<size_t>(p - begin);
      for (const auto& [atom, off] : a.atoms) {
        const std::string& s = atoms_[atom];
        if (found[atom] || pos < off || pos - off + s.size() > text.size()) continue;
        if (EqualFold(begin + pos - off, s)) {
          found.set(atom);
          --left;
          any = true;
        }
      }
    }
  }
  // Without any of the atoms looked for the tree passes nothing (checked
  // when built).
  if (!any) return false;
  std::vector<int> present = unsearched_;
  for (size_t i = 0; i < atoms_.size(); ++i) {
    if (found[i]) present.push_back(static_cast<int>(i));
  }
  std::vector<int> potential;
  tree_->AllPotentials(present, &potential);
  return !potential.empty();
}

}  // namespace orvik::rego::internal
