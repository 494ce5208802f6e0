/*
 * Gathers the string texts of JSON under a byte budget, either by walking a parsed tree or by
 * scanning raw text once. Collector and FieldCollector visit object members sorted by name and set
 * a sticky partial flag on overrun or excess depth; once it is set, every later walk on the same
 * collector returns at once. FieldCollector also takes member names, builds each text's dotted
 * label in one buffer that it extends and trims as it goes, and stores canonical and case-folded
 * forms. CollectJSONStringValues keeps a stack of open containers so that object keys are skipped
 * and values in document order are kept.
 */
#include "src/jsonscan/jsonscan.h"

#include <algorithm>

#include "lib/json/json.h"
#include "lib/json/text.h"
#include "src/jsonscan/canonical.h"

namespace orvik::jsonscan {

// A budget of zero or less starts out partial, so no walk collects anything.
Collector::Collector(int64_t budget) : budget_(budget), partial_(budget <= 0) {}

void Collector::Walk(const json::Value& v) { walk(v, 0); }

void Collector::walk(const json::Value& v, int depth) {
  if (partial_) return;
  // Depth is tested before the type, so even a number nested past kMaxDepth marks the result
  // partial.
  if (depth > kMaxDepth) {
    partial_ = true;
    return;
  }
  switch (v.type()) {
    case json::Type::kObject: {
      // Pointers are sorted instead of the members themselves, so byte order of names fixes the
      // output order whatever order the object holds.
      std::vector<const json::Member*> members;
      members.reserve(v.AsObject().size());
      for (const auto& m : v.AsObject()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
      for (const json::Member* m : members) {
        walk(m->value, depth + 1);
        // Returning at once after an overrun keeps later, shorter strings from slipping in under
        // the remaining budget.
        if (partial_) return;
      }
      break;
    }
    case json::Type::kArray:
      for (const auto& e : v.AsArray()) {
        walk(e, depth + 1);
        if (partial_) return;
      }
      break;
    case json::Type::kString: {
      const std::string& s = v.AsString();
      // A string that exactly fills the budget is taken. With 6 collected and a budget of 10, a
      // 5-byte string gives 11 and turns the collector partial.
      if (collected_ + static_cast<int64_t>(s.size()) > budget_) {
        partial_ = true;
        return;
      }
      collected_ += static_cast<int64_t>(s.size());
      out_.push_back(s);
      break;
    }
    default:
      break;
  }
}

FieldCollector::FieldCollector(int64_t budget) : budget_(budget), partial_(budget <= 0) {}

void FieldCollector::Walk(const json::Value& v, const std::string& root) {
  // label is copied so that walk can append path parts to it and cut them off again in place.
  std::string label = root;
  walk(v, label, 0);
}

void FieldCollector::Add(const std::string& label, const std::string& value) {
  if (!partial_) take(label, value, false);
}

// Counts text against the shared budget. It returns false, and sets partial, when text does not
// fit; then nothing is added.
bool FieldCollector::take(const std::string& label, const std::string& text, bool key) {
  if (collected_ + static_cast<int64_t>(text.size()) > budget_) {
    partial_ = true;
    return false;
  }
  collected_ += static_cast<int64_t>(text.size());
  Field f;
  f.label = label;
  // value refers to the caller's string, either inside the walked document or the one passed to
  // Add, with no copy made.
  f.value = text;
  // When CanonicalInto reports no difference, canonical stays empty and the folded form is made
  // from the text itself.
  f.folded = CanonicalInto(text, f.canonical) ? FoldCase(f.canonical) : FoldCase(text);
  f.key = key;
  fields_.push_back(std::move(f));
  return true;
}

void FieldCollector::walk(const json::Value& v, std::string& label, int depth) {
  if (partial_) return;
  if (depth > kMaxDepth) {
    partial_ = true;
    return;
  }
  // base_len lets each child's ".name" or ".index" be removed, so siblings build on the parent's
  // label.
  size_t base_len = label.size();
  switch (v.type()) {
    case json::Type::kObject: {
      std::vector<const json::Member*> members;
      members.reserve(v.AsObject().size());
      for (const auto& m : v.AsObject()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
      for (const json::Member* m : members) {
        label.push_back('.');
        label += m->name;
        // The name is counted first; if it does not fit, its value is not walked and partial stops
        // the loop.
        if (take(label, m->name, true)) walk(m->value, label, depth + 1);
        label.resize(base_len);
        if (partial_) return;
      }
      break;
    }
    case json::Type::kArray: {
      size_t i = 0;
      for (const auto& e : v.AsArray()) {
        label.push_back('.');
        // Array elements add their zero-based index to the label and, unlike members, produce no
        // name field.
        label += std::to_string(i++);
        walk(e, label, depth + 1);
        label.resize(base_len);
        if (partial_) return;
      }
      break;
    }
    case json::Type::kString:
      // The result of take is ignored here; a failed take sets partial, and the callers up the
      // tree check that flag.
      take(label, v.AsString(), false);
      break;
    default:
      break;
  }
}

Collected Collect(const json::Value& v, int64_t budget) {
  Collector c(budget);
  c.Walk(v);
  return {std::move(c.Out()), c.Partial()};
}

base::Result<Collected> CollectJSON(std::string_view text, int64_t budget) {
  // Empty text gives an empty, non-partial result without parsing. Text longer than
  // kMaxCollectJSONInput gives a partial result, also unparsed.
  if (text.empty()) return Collected{};
  if (text.size() > kMaxCollectJSONInput) return Collected{{}, true};
  auto v = json::Parse(text);
  if (!v) return v.error();
  return Collect(*v, budget);
}

namespace {

struct scanFrame {
  // kind tells which close token may end this frame; expectKey matters only for objects.
  char kind;       // '{' or '['
  bool expectKey;  // the next string of this object is a key
};

// Once a value inside an object is complete, the next string is a key again; arrays need no
// change.
void markValueComplete(std::vector<scanFrame>& stack) {
  if (!stack.empty() && stack.back().kind == '{') stack.back().expectKey = true;
}

}  // namespace

base::Result<Collected> CollectJSONStringValues(std::string_view text, int64_t budget) {
  using Kind = json::Scanner::Kind;
  Collected res;
  if (text.empty()) return res;
  // With a budget below 1 not even a one-byte string fits, so the result is partial before any
  // scanning.
  if (budget < 1) {
    res.partial = true;
    return res;
  }
  std::vector<scanFrame> stack;
  int64_t total = 0;
  json::Scanner scanner(text);
  while (true) {
    auto t = scanner.Next();
    // Scanner failures such as an unterminated string pass up with their own message.
    if (!t) return base::New(t.error().message());
    switch (t->kind) {
      case Kind::kEnd:
        // Reaching the end with containers still open means the text stopped early.
        if (!stack.empty()) return base::New("incomplete JSON");
        return res;
      // A new object expects a key first; an array never expects one.
      case Kind::kBeginObject: stack.push_back({'{', true}); break;
      case Kind::kBeginArray: stack.push_back({'[', false}); break;
      case Kind::kEndObject:
        if (stack.empty() || stack.back().kind != '{') return base::Errorf("unexpected object close at byte {}", t->begin);
        stack.pop_back();
        markValueComplete(stack);
        break;
      case Kind::kEndArray:
        if (stack.empty() || stack.back().kind != '[') return base::Errorf("unexpected array close at byte {}", t->begin);
        stack.pop_back();
        markValueComplete(stack);
        break;
      case Kind::kString: {
        // Keys are neither collected nor counted against the budget; reading one means the next
        // string in this object is its value.
        if (!stack.empty() && stack.back().kind == '{' && stack.back().expectKey) {
          stack.back().expectKey = false;
          break;
        }
        // The raw length bounds the decoded one, so an over-long string is
        // refused before it is decoded.
        const size_t raw = t->end - t->begin - 2;
        if (total + static_cast<int64_t>(raw) > budget) {
          res.partial = true;
          return res;
        }
        // The slice includes both quotes, as DecodeString receives the whole literal.
        auto decoded = json::DecodeString(text.substr(t->begin, t->end - t->begin));
        if (!decoded) return base::Wrapf(decoded.error(), "decode JSON string at byte {}", t->begin);
        total += static_cast<int64_t>(decoded->size());
        if (total > budget) {
          res.partial = true;
          return res;
        }
        res.strings.push_back(std::move(*decoded));
        markValueComplete(stack);
        break;
      }
      // A number, true, false or null completes a member value just as a string does, so the
      // string after it is read as a key.
      case Kind::kScalar: markValueComplete(stack); break;
    }
  }
}

}  // namespace orvik::jsonscan
