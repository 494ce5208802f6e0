// The command tree of `orvik`: the root command with its persistent
// --profile flag, the pre-run steps every command passes (profile, missing
// profile warning, managed-install hand-over, Hub sign-in gate), the styled
// help page, and the registration of every top-level command.
//
// A package that adds a top-level command appends its constructor to the
// table in commands_table.cpp at the command's place in the order; nothing
// else needs to change.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace orvik::cli {

// BuildInfo is the build metadata handed over by the entry point.
struct BuildInfo {
  std::string version = "dev";
  std::string commit = "none";
  std::string date = "unknown";
  // require_signin_setting turns the sign-in requirement on exactly when it
  // is the text "true".
  std::string require_signin_setting;
  bool RequireSignIn() const { return require_signin_setting == "true"; }
};

void SetBuildInfo(BuildInfo info);
const BuildInfo& GetBuildInfo();

// Execute builds the command tree (once per process) and runs it over args
// (the process arguments without the program name). It returns the
// executed command's error, or the parser's for a first word that names no
// command; the caller prints it and exits 1.
base::Status Execute(const std::vector<std::string>& args);

// NewRootCommand builds a complete tree for the build; Execute uses it once.
std::unique_ptr<cmdline::Command> NewRootCommand(const BuildInfo& info);

// kSignInExemptCommands are top-level commands that run without Hub
// sign-in. `_selfcheck` is among them: the managed runtime's self-check
// must not fail merely because the device is not signed in.
extern const std::set<std::string> kSignInExemptCommands;
// kBootstrapExemptCommands never hand over to the managed runtime.
extern const std::set<std::string> kBootstrapExemptCommands;

// RequiresSignIn reports whether the invoked command is gated when the
// build requires sign-in.
bool RequiresSignIn(const cmdline::Command& invoked);

// SignInCheck loads the default configuration of the selected profile and
// returns nothing when its Hub credentials pass, else the error that the
// entry point prints (sign-in guidance, or the deploy-key format error).
base::Status SignInCheck();

// SignInGuidance is the styled text that tells the user how to sign in.
std::string SignInGuidance(bool session_expired);

// RenderStyledHelp is the root's help page. Given the root of the tree, it
// lists only the commands (and examples) that the tree has.
std::string RenderStyledHelp(const cmdline::Command* root = nullptr);

}  // namespace orvik::cli
