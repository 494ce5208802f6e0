// Command trees: nested subcommands with flags, argument-count rules, a
// pre-run hook, aliases, hidden commands, help and usage texts.
//
//   auto root = cmdline::NewCommand({.use = "tool", .short_help = "A tool"});
//   std::string profile;
//   root->PersistentStringFlag(&profile, "profile", "", "", "Profile name");
//   auto add = cmdline::NewCommand({
//       .use = "add <name>",
//       .short_help = "Add a thing",
//       .args = cmdline::ExactArgs(1),
//       .run = [](cmdline::Command& c, const std::vector<std::string>& args) -> base::Status {
//         c.Out(fmt::format("adding {}\n", args[0]));
//         return base::Ok();
//       }});
//   root->AddCommand(std::move(add));
//   base::Status st = root->Execute({"add", "x", "--profile", "p"});
//
// Parsing is CLI11's (flags in "--name value", "--name=value", "-n value"
// and bundled short forms; persistent flags accepted after any
// subcommand). On top of it this layer gives:
//   - an order of steps per invocation: flags, the help flag, the argument
//     rule, the nearest persistent pre-run, then the run function; a command
//     without a run function shows its help instead;
//   - an error from any of those steps is returned after the failing
//     command's usage text has been written to the error writer;
//   - a first word at the root that names no command fails with
//     "unknown command %q for %q" and close names ("Did you mean this?"),
//     without a usage text;
//   - a `help [command]` command and the hidden completion request command
//     `__complete` (alias `__completeNoDesc`), added by Execute;
//   - usage and help texts in the familiar layout (Usage, Aliases,
//     Examples, Available Commands, Flags, Global Flags).
//
// Thread safety: a command tree is built and executed on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace orvik::cmdline {

class Command;

// RunFunc runs a command (or a pre-run step) with its positional arguments.
using RunFunc = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;
// ArgsFunc checks the positional arguments before anything runs.
using ArgsFunc = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

// Argument rules. Their errors: NoArgs "unknown command %q for %q";
// ExactArgs "accepts %d arg(s), received %d"; MaximumNArgs "accepts at most
// %d arg(s), received %d"; MinimumNArgs "requires at least %d arg(s), only
// received %d"; RangeArgs "accepts between %d and %d arg(s), received %d".
ArgsFunc NoArgs();
ArgsFunc ArbitraryArgs();
ArgsFunc ExactArgs(int n);
ArgsFunc MaximumNArgs(int n);
ArgsFunc MinimumNArgs(int n);
ArgsFunc RangeArgs(int min, int max);

struct CommandSpec {
  // use is the use line: the command's name, then what its arguments look
  // like ("add <connector|url>").
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  // example is shown under "Examples:" as written (indent it yourself).
  std::string example;
  bool hidden = false;
  // args checks the positional arguments; unset accepts any, except at a
  // root with subcommands, where a leftover word is an unknown command.
  ArgsFunc args;
  // run is the command's work; unset makes the command show its help.
  RunFunc run;
  // disable_flag_parsing hands every word after the command's name to run
  // as an argument, flags included.
  bool disable_flag_parsing = false;
};

// Writer receives output text.
using Writer = std::function<void(std::string_view)>;

// NewCommand makes a command; add it to a parent with AddCommand, or use it
// as a root.
std::unique_ptr<Command> NewCommand(CommandSpec spec);

class Command {
 public:
  explicit Command(CommandSpec spec);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // AddCommand adopts child and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);

  // Flags. shorthand is one letter or empty. The target keeps the default
  // until the flag is given. Persistent flags are accepted by every
  // descendant too and listed there under "Global Flags".
  void StringFlag(std::string* target, std::string name, std::string shorthand, std::string def,
                  std::string usage);
  void BoolFlag(bool* target, std::string name, std::string shorthand, bool def, std::string usage);
  void IntFlag(int* target, std::string name, std::string shorthand, int def, std::string usage);
  void StringSliceFlag(std::vector<std::string>* target, std::string name, std::string shorthand,
                       std::string usage);
  // StringArrayFlag takes each occurrence as one value, commas included.
  void StringArrayFlag(std::vector<std::string>* target, std::string name, std::string shorthand,
                       std::string usage);
  void PersistentStringFlag(std::string* target, std::string name, std::string shorthand, std::string def,
                            std::string usage);
  // MarkHidden keeps a flag working but out of usage texts.
  void MarkHidden(std::string_view name);
  // HasLocalFlag reports whether this command defines the flag itself.
  bool HasLocalFlag(std::string_view name) const;
  // Changed reports whether the flag (this command's or an inherited
  // persistent one) was given on the command line.
  bool Changed(std::string_view name) const;
  // StringFlagValue is the current value of a string flag defined here, or
  // nullopt.
  std::optional<std::string> StringFlagValue(std::string_view name) const;

  // SetRun replaces the run function (tests put stand-ins in a built tree).
  // The old one is kept: it may own the storage its flags are bound to.
  void SetRun(RunFunc fn) {
    if (spec_.run) retired_runs_.push_back(std::move(spec_.run));
    spec_.run = std::move(fn);
  }

  // SetPersistentPreRun sets a step that runs before the run function of
  // this command and of every descendant that has no pre-run of its own.
  void SetPersistentPreRun(RunFunc fn);
  // SetHelpFunc replaces how help is shown for this command and for the
  // descendants without a help function of their own.
  void SetHelpFunc(std::function<void(Command&)> fn);
  // SetOut/SetErr replace the writers (stdout and stderr by default); a
  // child uses its root's.
  void SetOut(Writer w);
  void SetErr(Writer w);
  void Out(std::string_view text);
  void Err(std::string_view text);

  // Execute parses args (without the program name) and runs the invoked
  // command; see the header comment. Call it on the root.
  base::Status Execute(const std::vector<std::string>& args);

  // Help shows this command's help through its help function.
  void Help();
  // HelpString is the default help: the long (else short) text, a blank
  // line, and the usage text.
  std::string HelpString() const;
  // UsageString is the usage text; it ends with a line feed.
  std::string UsageString() const;

  // Find walks words from this command down to the deepest subcommand they
  // name and returns it with the words left over.
  std::pair<Command*, std::vector<std::string>> Find(const std::vector<std::string>& words);

  const std::string& Name() const { return name_; }
  const std::string& Use() const { return spec_.use; }
  const std::vector<std::string>& Aliases() const { return spec_.aliases; }
  const std::string& Short() const { return spec_.short_help; }
  const std::string& Long() const { return spec_.long_help; }
  bool Hidden() const { return spec_.hidden; }
  bool Runnable() const { return static_cast<bool>(spec_.run); }
  // IsAvailable is true for a command that is not hidden and either runs or
  // has available subcommands.
  bool IsAvailable() const;
  Command* Parent() const { return parent_; }
  Command* Root();
  // CommandPath is the names from the root down ("orvik connectors list").
  std::string CommandPath() const;
  // Commands lists the subcommands, sorted by name.
  std::vector<Command*> Commands() const;
  // SuggestionsFor lists the available subcommands close to a typed word.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

 private:
  struct Flag;
  CLI::App* app() const;
  void AddFlag(Flag flag, CLI::Option* opt);
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;
  const Flag* FindFlag(std::string_view name) const;
  Command* ByApp(const CLI::App* app);
  void EnsureDefaultCommands();
  std::function<void(Command&)> HelpFuncFor() const;
  RunFunc PreRunFor() const;

  CommandSpec spec_;
  std::vector<RunFunc> retired_runs_;
  std::string name_;
  Command* parent_ = nullptr;
  std::shared_ptr<CLI::App> app_;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> positional_;
  bool help_ = false;
  RunFunc persistent_pre_run_;
  std::function<void(Command&)> help_func_;
  Writer out_, err_;
  bool defaults_added_ = false;
  bool is_help_command_ = false;
};

// Levenshtein is the edit distance of two texts (bytes), optionally
// ignoring ASCII case.
int Levenshtein(std::string_view a, std::string_view b, bool ignore_case);

}  // namespace orvik::cmdline
