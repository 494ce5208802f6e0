/*
 * Builds a tree of commands on top of CLI11, one CLI::App per Command, and keeps flag records
 * beside the options for help, usage and completion text. Construction and AddCommand link each
 * App into its parent's. The flag helpers point CLI11 at caller-owned variables and record name,
 * type and default. Execute adds the default children once, lets CLI11 parse, finds the deepest
 * chosen subcommand, then dispatches to completion, help, the unknown-command error, or the args
 * check, pre-run and run. Output goes through the root's writers or stdout and stderr.
 */
#include "lib/cmdline/command.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "lib/base/strings.h"

namespace orvik::cmdline {

// Describes one flag for usage text, lookup and completion. opt points at the CLI11 option owned
// by app_ and stays null for the help record. zero_default hides the "(default ...)" note, and
// persistent lets descendants see the flag.
struct Command::Flag {
  std::string name;
  std::string shorthand;
  std::string type;  // "string", "bool", "int", "strings"
  std::string usage;
  std::string def_text;
  bool zero_default = true;
  bool hidden = false;
  bool persistent = false;
  CLI::Option* opt = nullptr;
};

namespace {

// Returns the text before the first space, or all of it when there is none: "help [command]" gives
// "help".
std::string FirstWord(std::string_view use) {
  size_t end = use.find(' ');
  return std::string(use.substr(0, end));
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Pads with spaces up to width but never truncates longer text.
std::string RPad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Builds a CLI11 name spec: "-o,--output", or "--output" when there is no shorthand.
std::string FlagNames(const std::string& name, const std::string& shorthand) {
  return shorthand.empty() ? "--" + name : "-" + shorthand + ",--" + name;
}

// Flushes after each write, so text sent to stdout and stderr appears in call order.
void WriteTo(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

// Validators run in Execute before the pre-run, and a failure there prints the usage. NoArgs names
// only the first extra word.
ArgsFunc NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> base::Status {
    if (!args.empty()) {
      return base::Errorf("unknown command {} for {}", base::Quote(args[0]), base::Quote(cmd.CommandPath()));
    }
    return base::Ok();
  };
}

ArgsFunc ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) -> base::Status { return base::Ok(); };
}

ArgsFunc ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> base::Status {
    if (static_cast<int>(args.size()) != n) return base::Errorf("accepts {} arg(s), received {}", n, args.size());
    return base::Ok();
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> base::Status {
    if (static_cast<int>(args.size()) > n) {
      return base::Errorf("accepts at most {} arg(s), received {}", n, args.size());
    }
    return base::Ok();
  };
}

ArgsFunc MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> base::Status {
    if (static_cast<int>(args.size()) < n) {
      return base::Errorf("requires at least {} arg(s), only received {}", n, args.size());
    }
    return base::Ok();
  };
}

// Both bounds are inclusive: RangeArgs(1, 2) accepts one or two words.
ArgsFunc RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> base::Status {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      return base::Errorf("accepts between {} and {} arg(s), received {}", min, max, got);
    }
    return base::Ok();
  };
}

// Computes edit distance with two rows of the table, swapped after each row of x, so memory grows
// with y only. Each cell takes the cheapest of deletion, insertion or substitution: "stauts"
// against "status" costs 2, for two substitutions.
int Levenshtein(std::string_view a, std::string_view b, bool ignore_case) {
  std::string x(a), y(b);
  if (ignore_case) {
    x = base::ToLowerASCII(x);
    y = base::ToLowerASCII(y);
  }
  std::vector<int> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      int cost = x[i - 1] == y[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

std::unique_ptr<Command> NewCommand(CommandSpec spec) { return std::make_unique<Command>(std::move(spec)); }

// name_ is taken from spec_, so spec_ must be declared before name_ in the class for spec_.use to
// be set here.
Command::Command(CommandSpec spec) : spec_(std::move(spec)), name_(FirstWord(spec_.use)) {
  app_ = std::make_shared<CLI::App>(spec_.short_help, name_);
  // With no arguments this removes CLI11's own help flag. -h/--help is added below as a plain flag
  // into help_, so this class renders the help.
  app_->set_help_flag();
  // At most one subcommand per level: a later word that happens to name a
  // command elsewhere in the tree stays a positional argument.
  app_->require_subcommand(0, 1);
  for (const auto& a : spec_.aliases) app_->alias(a);
  // With flag parsing off, words after this command are left unparsed and are read back through
  // remaining() in Execute, and no options pass up to ancestors.
  if (spec_.disable_flag_parsing) {
    app_->prefix_command();
    app_->allow_extras();
    app_->fallthrough(false);
  } else {
    // Lets persistent flags of ancestors be given after a subcommand.
    app_->fallthrough();
    app_->add_flag("-h,--help", help_);
    // Collects any number of words that are neither flags nor subcommands; Execute reads them as
    // the command's arguments.
    app_->add_option("args", positional_)->expected(0, -1);
    // Recorded with no opt, so Changed reads help_ for it while usage lists it with the other
    // flags.
    auto help = std::make_unique<Flag>();
    help->name = "help";
    help->shorthand = "h";
    help->type = "bool";
    help->usage = "help for " + name_;
    flags_.push_back(std::move(help));
  }
}

Command::~Command() = default;

CLI::App* Command::app() const { return app_.get(); }

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // The child's App is shared with this App's subcommand list, while children_ owns the Command
  // itself; the returned pointer lives as long as this command.
  child->parent_ = this;
  app_->add_subcommand(child->app_);
  children_.push_back(std::move(child));
  return children_.back().get();
}

void Command::AddFlag(Flag flag, CLI::Option* opt) {
  auto f = std::make_unique<Flag>(std::move(flag));
  f->opt = opt;
  flags_.push_back(std::move(f));
}

void Command::StringFlag(std::string* target, std::string name, std::string shorthand, std::string def,
                         std::string usage) {
  *target = def;
  // CLI11 writes into *target only when the flag is given, so otherwise the default stored above
  // remains.
  auto* opt = app_->add_option(FlagNames(name, shorthand), *target, usage);
  // An empty default sets zero_default, so usage prints no "(default ...)" note.
  AddFlag({.name = name, .shorthand = shorthand, .type = "string", .usage = usage, .def_text = def,
           .zero_default = def.empty()},
          opt);
}

void Command::PersistentStringFlag(std::string* target, std::string name, std::string shorthand,
                                   std::string def, std::string usage) {
  // The record just pushed by StringFlag is the last one, so flags_.back() is this flag.
  StringFlag(target, name, shorthand, def, usage);
  flags_.back()->persistent = true;
}

void Command::BoolFlag(bool* target, std::string name, std::string shorthand, bool def, std::string usage) {
  *target = def;
  auto* opt = app_->add_flag(FlagNames(name, shorthand), *target, usage);
  // zero_default is true only for a false default, so a true default is shown as "(default true)".
  AddFlag({.name = name, .shorthand = shorthand, .type = "bool", .usage = usage,
           .def_text = def ? "true" : "false", .zero_default = !def},
          opt);
}

void Command::IntFlag(int* target, std::string name, std::string shorthand, int def, std::string usage) {
  *target = def;
  auto* opt = app_->add_option(FlagNames(name, shorthand), *target, usage);
  AddFlag({.name = name, .shorthand = shorthand, .type = "int", .usage = usage, .def_text = std::to_string(def),
           .zero_default = def == 0},
          opt);
}

void Command::StringSliceFlag(std::vector<std::string>* target, std::string name, std::string shorthand,
                              std::string usage) {
  // Each occurrence takes one word and splits it on commas, and TakeAll keeps every occurrence:
  // "--x a,b --x c" gives {a, b, c}.
  auto* opt = app_->add_option(FlagNames(name, shorthand), *target, usage)->delimiter(',')->expected(1);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddFlag({.name = name, .shorthand = shorthand, .type = "strings", .usage = usage}, opt);
}

void Command::StringArrayFlag(std::vector<std::string>* target, std::string name, std::string shorthand,
                              std::string usage) {
  // There is no delimiter here, so "--x a,b" gives the single element "a,b".
  auto* opt = app_->add_option(FlagNames(name, shorthand), *target, usage)->expected(1);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddFlag({.name = name, .shorthand = shorthand, .type = "stringArray", .usage = usage}, opt);
}

void Command::MarkHidden(std::string_view name) {
  // Hiding affects the usage and completion listings only; the option is still parsed.
  for (auto& f : flags_) {
    if (f->name == name) f->hidden = true;
  }
}

const Command::Flag* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

bool Command::HasLocalFlag(std::string_view name) const { return FindFlag(name) != nullptr; }

bool Command::Changed(std::string_view name) const {
  // Walks up from this command, and the first command that has the name decides; an ancestor's
  // flag counts only when persistent. The help record has no option, so its state comes from
  // help_.
  for (const Command* c = this; c; c = c->parent_) {
    const Flag* f = c->FindFlag(name);
    if (f && (c == this || f->persistent)) {
      if (f->name == "help") return c->help_;
      return f->opt && f->opt->count() > 0;
    }
  }
  return false;
}

std::optional<std::string> Command::StringFlagValue(std::string_view name) const {
  // Looks only at this command's string flags. A flag that was not given yields its default text
  // rather than nullopt.
  const Flag* f = FindFlag(name);
  if (!f || f->type != "string" || !f->opt) return std::nullopt;
  if (f->opt->count() == 0) return f->def_text;
  return f->opt->as<std::string>();
}

void Command::SetPersistentPreRun(RunFunc fn) { persistent_pre_run_ = std::move(fn); }
void Command::SetHelpFunc(std::function<void(Command&)> fn) { help_func_ = std::move(fn); }
void Command::SetOut(Writer w) { out_ = std::move(w); }
void Command::SetErr(Writer w) { err_ = std::move(w); }

void Command::Out(std::string_view text) {
  // Only the root's writer is consulted, so SetOut on a child does not change where Out writes.
  Command* r = Root();
  if (r->out_) {
    r->out_(text);
  } else {
    WriteTo(stdout, text);
  }
}

void Command::Err(std::string_view text) {
  Command* r = Root();
  if (r->err_) {
    r->err_(text);
  } else {
    WriteTo(stderr, text);
  }
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

// Joins names from the root down with spaces, such as "app remote add".
std::string Command::CommandPath() const {
  if (!parent_) return name_;
  return parent_->CommandPath() + " " + name_;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  // Sorted by name for listings and suggestions, while children_ keeps insertion order.
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name_ < b->name_; });
  return out;
}

bool Command::IsAvailable() const {
  if (spec_.hidden) return false;
  // The help command is listed but neither counted nor suggested.
  if (is_help_command_) return false;
  // A command that cannot run is available only if some descendant is.
  if (Runnable()) return true;
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  for (Command* c : Commands()) {
    if (!c->IsAvailable()) continue;
    // A name is close at an edit distance of at most 2 ignoring case, or when it starts with the
    // typed text: "stat" suggests "status" by prefix.
    bool close = Levenshtein(typed, c->name_, true) <= 2 ||
                 base::HasPrefix(base::ToLowerASCII(c->name_), base::ToLowerASCII(typed));
    if (close) out.push_back(c->name_);
  }
  return out;
}

std::vector<const Command::Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) {
    if (!f->hidden) out.push_back(f.get());
  }
  return out;
}

std::vector<const Command::Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Nearer ancestors come first. A persistent flag whose name this command also defines is left
  // out, because the local one shadows it.
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f->persistent && !f->hidden && !FindFlag(f->name)) out.push_back(f.get());
    }
  }
  return out;
}

namespace {

// Pads each name to the longest plus three spaces, so the usage column lines up.
std::string FlagUsages(std::vector<std::string> names, const std::vector<std::string>& usages) {
  size_t width = 0;
  for (const auto& n : names) width = std::max(width, n.size());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += RPad(names[i], width) + "   " + usages[i] + "\n";
  }
  return out;
}

}  // namespace

std::string Command::UsageString() const {
  auto flag_block = [](std::vector<const Flag*> flags) {
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::vector<std::string> names, usages;
    for (const Flag* f : flags) {
      // Both forms put eight characters before the long name ("      --" and "  -o, --"), so names
      // align with and without a shorthand.
      std::string n = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
      if (f->type != "bool") n += " " + f->type;
      std::string u = f->usage;
      if (!f->zero_default) {
        // String defaults are quoted; the others are written bare.
        u += f->type == "string" ? " (default " + base::Quote(f->def_text) + ")" : " (default " + f->def_text + ")";
      }
      names.push_back(std::move(n));
      usages.push_back(std::move(u));
    }
    return TrimRight(FlagUsages(names, usages));
  };

  std::vector<Command*> subs = Commands();
  bool has_available_subs =
      std::any_of(subs.begin(), subs.end(), [](Command* c) { return c->IsAvailable(); });
  std::vector<const Flag*> local = LocalFlags();
  std::vector<const Flag*> inherited = InheritedFlags();

  std::string out = "Usage:";
  if (Runnable()) {
    // The usage line takes the full use text from the spec, not just the name, and adds "[flags]"
    // when it lacks it and any flag is shown.
    std::string line = parent_ ? parent_->CommandPath() + " " + spec_.use : spec_.use;
    if (!local.empty() || !inherited.empty()) {
      if (line.find("[flags]") == std::string::npos) line += " [flags]";
    }
    out += "\n  " + line;
  }
  if (has_available_subs) out += "\n  " + CommandPath() + " [command]";
  if (!spec_.aliases.empty()) {
    std::string all = name_;
    for (const auto& a : spec_.aliases) all += ", " + a;
    out += "\n\nAliases:\n  " + all;
  }
  if (!spec_.example.empty()) out += "\n\nExamples:\n" + spec_.example;
  if (has_available_subs) {
    // Names are padded to at least 11 columns, or wider if a listed name is longer.
    size_t pad = 11;
    for (Command* c : subs) {
      if (c->IsAvailable() || c->is_help_command_) pad = std::max(pad, c->name_.size());
    }
    out += "\n\nAvailable Commands:";
    for (Command* c : subs) {
      if (c->IsAvailable() || c->is_help_command_) out += "\n  " + RPad(c->name_, pad) + " " + c->Short();
    }
  }
  if (!local.empty()) out += "\n\nFlags:\n" + flag_block(local);
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + flag_block(inherited);
  if (has_available_subs) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string Command::HelpString() const {
  std::string out;
  // Long help is preferred. Usage follows only for commands that run or have children.
  std::string text = TrimRight(spec_.long_help.empty() ? spec_.short_help : spec_.long_help);
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || !children_.empty()) out += UsageString();
  return out;
}

std::function<void(Command&)> Command::HelpFuncFor() const {
  // The nearest command with a help function set decides, counting this one; otherwise help text
  // goes to Out.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->help_func_) return c->help_func_;
  }
  return [](Command& c) { c.Out(c.HelpString()); };
}

void Command::Help() { HelpFuncFor()(*this); }

RunFunc Command::PreRunFor() const {
  // Only the nearest persistent pre-run is returned; ones set further up are not run as well.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->persistent_pre_run_) return c->persistent_pre_run_;
  }
  return nullptr;
}

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& words) {
  // Descends by name or alias while words match and returns the rest unconsumed. If the root has
  // "remote" with a child "add", {"remote", "add", "x"} gives add and {"x"}.
  Command* cur = this;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    Command* next = nullptr;
    for (auto& c : cur->children_) {
      if (c->name_ == words[i] ||
          std::find(c->spec_.aliases.begin(), c->spec_.aliases.end(), words[i]) != c->spec_.aliases.end()) {
        next = c.get();
        break;
      }
    }
    if (!next) break;
    cur = next;
  }
  return {cur, std::vector<std::string>(words.begin() + static_cast<long>(i), words.end())};
}

Command* Command::ByApp(const CLI::App* app) {
  // Searches depth-first to map a parsed CLI::App back to its Command, and gives null when none in
  // this subtree matches.
  if (app_.get() == app) return this;
  for (auto& c : children_) {
    if (Command* found = c->ByApp(app)) return found;
  }
  return nullptr;
}

void Command::EnsureDefaultCommands() {
  // Runs once per command, and a command with no children gets neither default child.
  if (defaults_added_) return;
  defaults_added_ = true;
  if (children_.empty()) return;
  bool has_help = std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->name_ == "help"; });
  if (!has_help) {
    Command* help = AddCommand(NewCommand({
        .use = "help [command]",
        .short_help = "Help about any command",
        .long_help = "Help provides help for any command in the application.\nSimply type " + name_ +
                     " help [path to command] for full details.",
        .run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
          Command* root = self.Root();
          auto [target, rest] = root->Find(args);
          // When Find stops at the root with words left, the first word named no command.
          if (target == root && !rest.empty()) {
            std::string topics;
            // Topics are written as "`a` `b`".
            for (size_t i = 0; i < args.size(); ++i) topics += (i ? " `" : "`") + args[i] + "`";
            self.Out("Unknown help topic [" + topics + "]\n");
            // The unknown topic is reported on Out and the root usage on Err, yet the help run
            // still succeeds.
            root->Err(root->UsageString());
            return base::Ok();
          }
          target->Help();
          return base::Ok();
        },
    }));
    // Marked so that it is listed and completed but neither counted as available nor suggested.
    help->is_help_command_ = true;
  }
  bool has_complete =
      std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->name_ == "__complete"; });
  if (!has_complete) {
    // It has no run, so Execute handles it in the completion branch. Its alias, when seen anywhere
    // in the words, drops descriptions.
    AddCommand(NewCommand({
        .use = "__complete [command-line]",
        .aliases = {"__completeNoDesc"},
        .short_help = "Request shell completion choices for the specified command-line",
        .hidden = true,
        .run = nullptr,
        .disable_flag_parsing = true,
    }));
  }
}

base::Status Command::Execute(const std::vector<std::string>& raw_args) {
  EnsureDefaultCommands();
  // Words after a lone "--" are arguments, never flags or commands.
  std::vector<std::string> args, after_dash;
  bool dash = false;
  for (const auto& a : raw_args) {
    if (!dash && a == "--") {
      dash = true;
      continue;
    }
    (dash ? after_dash : args).push_back(a);
  }
  bool no_desc = std::find(args.begin(), args.end(), "__completeNoDesc") != args.end();

  auto deepest = [this]() {
    // Follows the first parsed subcommand at each level, since require_subcommand(0, 1) allows at
    // most one, and falls back to this command if no Command owns the App.
    CLI::App* cur = app_.get();
    while (true) {
      auto subs = cur->get_subcommands();
      if (subs.empty()) break;
      cur = subs.front();
    }
    Command* c = ByApp(cur);
    return c ? c : this;
  };

  // CLI11's vector form of parse takes the words in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app_->parse(reversed);
  } catch (const CLI::ParseError& e) {
    Command* at = deepest();
    std::string msg = e.what();
    // Replaces CLI11's text with one built from the first leftover dash word: "--colr=red" gives
    // "unknown flag: --colr", and "-x" gives "unknown shorthand flag: 'x' in -x".
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      for (const auto& w : app_->remaining(true)) {
        if (base::HasPrefix(w, "--")) {
          msg = "unknown flag: " + w.substr(0, w.find('='));
          break;
        }
        if (base::HasPrefix(w, "-") && w.size() > 1) {
          msg = fmt::format("unknown shorthand flag: '{}' in {}", w[1], w);
          break;
        }
      }
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
      // Keeps the text before the first colon and reports it as the flag that needs an argument.
      size_t colon = msg.find(':');
      if (colon != std::string::npos) msg = "flag needs an argument: " + msg.substr(0, colon);
    }
    // The usage of the deepest parsed command goes to Err, and the message becomes the returned
    // error.
    Err(at->UsageString() + "\n");
    return base::New(msg);
  }

  Command* cmd = deepest();
  // A word left at a level above the invoked command named no command.
  for (Command* c = cmd->parent_; c; c = c->parent_) {
    if (!c->positional_.empty()) {
      return base::Errorf("unknown command {} for {}{}", base::Quote(c->positional_.front()),
                          base::Quote(c->CommandPath()), "");
    }
  }
  // For commands without flag parsing the unparsed words are the arguments. Words after "--"
  // always come last.
  std::vector<std::string> positional = cmd->spec_.disable_flag_parsing ? cmd->app_->remaining() : cmd->positional_;
  positional.insert(positional.end(), after_dash.begin(), after_dash.end());

  if (cmd->name_ == "__complete" && !cmd->Runnable()) {
    // Completion request: candidates one per line, then the directive.
    std::vector<std::string> words = positional;
    // The last word is the one being completed and may be empty; the words before it are resolved
    // from this command with Find.
    std::string to_complete = words.empty() ? "" : words.back();
    if (!words.empty()) words.pop_back();
    auto [target, rest] = Find(words);
    std::string out;
    auto add = [&](const std::string& value, const std::string& desc) {
      out += value;
      if (!no_desc && !desc.empty()) out += "\t" + desc;
      out += "\n";
    };
    // A dash word is matched against the long names of local and inherited flags; shorthands are
    // not offered.
    if (base::HasPrefix(to_complete, "-")) {
      std::vector<const Flag*> flags = target->LocalFlags();
      for (const Flag* f : target->InheritedFlags()) flags.push_back(f);
      for (const Flag* f : flags) {
        if (base::HasPrefix("--" + f->name, to_complete)) add("--" + f->name, f->usage);
      }
    } else if (rest.empty()) {
      // Subcommands are offered only when every earlier word named a command.
      for (Command* c : target->Commands()) {
        if ((c->IsAvailable() || c->is_help_command_) && base::HasPrefix(c->name_, to_complete)) {
          add(c->name_, c->Short());
        }
      }
    }
    // Run the pre-run as for any command, so the same rules apply.
    if (RunFunc pre = cmd->PreRunFor()) {
      if (auto st = pre(*cmd, positional); !st) {
        Err(cmd->UsageString() + "\n");
        return st;
      }
    }
    // The directive line follows the candidates on Out, and its description goes to Err.
    Out(out + ":4\n");
    Err("Completion ended with directive: ShellCompDirectiveNoFileComp\n");
    return base::Ok();
  }

  // A help flag takes precedence over the argument checks and the run.
  if (cmd->help_) {
    cmd->Help();
    return base::Ok();
  }
  // Only the root, with children and no args validator, treats a leftover word as an unknown
  // command. Suggestions are added only when some name is close.
  if (!cmd->parent_ && !cmd->spec_.args && !cmd->children_.empty() && !positional.empty()) {
    std::string suggestions;
    std::vector<std::string> close = cmd->SuggestionsFor(positional.front());
    if (!close.empty()) {
      suggestions = "\n\nDid you mean this?\n";
      for (const auto& s : close) suggestions += "\t" + s + "\n";
    }
    return base::Errorf("unknown command {} for {}{}", base::Quote(positional.front()),
                        base::Quote(cmd->CommandPath()), suggestions);
  }
  // A command with no run shows its help and succeeds.
  if (!cmd->Runnable()) {
    cmd->Help();
    return base::Ok();
  }
  // Every failure from here on prints this command's usage to Err before returning the status.
  auto fail = [&](base::Status st) {
    Err(cmd->UsageString() + "\n");
    return st;
  };
  // The order is args validator, then nearest pre-run, then run, and the first failure stops the
  // rest.
  if (cmd->spec_.args) {
    if (auto st = cmd->spec_.args(*cmd, positional); !st) return fail(st);
  }
  if (RunFunc pre = cmd->PreRunFor()) {
    if (auto st = pre(*cmd, positional); !st) return fail(st);
  }
  if (auto st = cmd->spec_.run(*cmd, positional); !st) return fail(st);
  return base::Ok();
}

}  // namespace orvik::cmdline
