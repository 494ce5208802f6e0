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

// Rank: how often a byte turns up in the text policies read, roughly.
// Blanks and the common letters of English are everywhere and are never
// looked for (an atom made of them only counts as present); digits and the
// punctuation of paths and sentences are looked for after the rest, and
// the rare letters (in both cases, two passes) last.
constexpr int kNever = 100;

int Rank(char c) {
  static constexpr std::string_view kLettersByUse = "etaoinshrdlcumwfgypbvkjxqz";
  static constexpr size_t kFirstRare = kLettersByUse.find('f');
  if (c == ' ') return kNever;
  if (Letter(c)) {
    const size_t at = kLettersByUse.find(c);
    return at < kFirstRare ? kNever : 50 - static_cast<int>(at - kFirstRare);
  }
  if (c >= '0' && c <= '9') return 30;
  if (c != '\0' && std::strchr("./-_,:\n", c)) return 20;
  return 10;
}

// At most this many letters are looked for: they are common enough in
// prose that each costs the automaton's time on a few words.
constexpr size_t kMaxLetters = 3;

bool EqualFold(const char* text, const std::string& atom) {
  for (size_t i = 0; i < atom.size(); ++i) {
    if (Lower(text[i]) != atom[i]) return false;
  }
  return true;
}

}  // namespace

// Anchor: one byte to look for, and the atoms that hold it where.
struct LiteralFilter::Anchor {
  char byte;  // a letter in lower case: its upper case is looked for too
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
    if (atom.empty() || !base::IsASCII(atom)) {
      present.push_back(static_cast<int>(i));
      continue;
    }
    size_t at = 0;
    for (size_t k = 1; k < atom.size(); ++k) {
      if (Rank(atom[k]) < Rank(atom[at])) at = k;
    }
    // A letter, dot, comma or slash alone is in most texts: looking for it
    // would only make the tree be asked.
    if (Rank(atom[at]) == kNever || (atom.size() == 1 && (Letter(atom[0]) || std::strchr(".,/", atom[0])))) {
      present.push_back(static_cast<int>(i));
      continue;
    }
    const char b = atom[at];
    auto it = std::find_if(anchors.begin(), anchors.end(), [&](const Anchor& x) { return x.byte == b; });
    if (it == anchors.end()) it = anchors.insert(anchors.end(), Anchor{b, {}});
    it->atoms.emplace_back(i, at);
  }
  // The fewest and rarest bytes to look for: the absence of their atoms
  // must rule the expression out with every other atom counted as present.
  std::stable_sort(anchors.begin(), anchors.end(),
                   [](const Anchor& a, const Anchor& b) { return Rank(a.byte) < Rank(b.byte); });
  // rules_out: whether the tree passes nothing when the atoms of the
  // anchors in `looked` are absent and every other atom is present.
  auto rules_out = [&](const std::vector<bool>& looked, std::vector<int>* assumed_out) {
    std::vector<int> assumed = present;
    for (size_t k = 0; k < anchors.size(); ++k) {
      if (looked[k]) continue;
      for (const auto& [atom, off] : anchors[k].atoms) assumed.push_back(static_cast<int>(atom));
    }
    std::vector<int> potential;
    f->tree_->AllPotentials(assumed, &potential);
    if (assumed_out) *assumed_out = std::move(assumed);
    return potential.empty();
  };
  // Starting from every anchor, those that the others make unneeded are
  // dropped, the dearest first, and what is left must be cheap enough.
  std::vector<bool> looked(anchors.size(), true);
  if (!rules_out(looked, nullptr)) return nullptr;
  for (size_t k = anchors.size(); k-- > 0;) {
    looked[k] = false;
    if (!rules_out(looked, nullptr)) looked[k] = true;
  }
  size_t passes = 0, letters = 0;
  for (size_t k = 0; k < anchors.size(); ++k) {
    if (!looked[k]) continue;
    const bool letter = Letter(anchors[k].byte);
    passes += letter ? 2 : 1;
    letters += letter ? 1 : 0;
  }
  if (passes > kMaxPasses || letters > kMaxLetters) return nullptr;
  rules_out(looked, &f->unsearched_);
  for (size_t k = 0; k < anchors.size(); ++k) {
    if (looked[k]) f->anchors_.push_back(std::move(anchors[k]));
  }
  return f;
}

bool LiteralFilter::MayMatch(std::string_view text) const { return MayMatch(text, base::IsASCII(text)); }

bool LiteralFilter::MayMatch(std::string_view text, bool ascii) const {
  if (!ascii) return true;
  std::bitset<kMaxAtoms> found;
  bool any = false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const Anchor& a : anchors_) {
    size_t left = a.atoms.size();
    auto scan = [&](char c) {
      for (const char* p = begin; left > 0 && p < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
        if (!p) return;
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
    };
    scan(a.byte);
    if (Letter(a.byte)) scan(static_cast<char>(a.byte - 'a' + 'A'));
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
