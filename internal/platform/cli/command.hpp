#pragma once

// A command tree with sub-commands, local and persistent flags (persistent ones are inherited
// by every sub-command), a built-in "help" command and --help/-h flag, and usage and help
// texts in the familiar layout:
//
//   Usage:
//     tarnwell-node run [flags]
//
//   Flags:
//     -c, --config strings   ...
//
// Parse errors read "unknown flag: --x", "unknown shorthand flag: 'x' in -x",
// "flag needs an argument: --config", "invalid argument \"x\" for \"--debug\" flag: ...".

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/cli/flags.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::cli {

class Command;
using Args = std::vector<std::string>;
using RunFunc = std::function<rt::Error(Command&, const Args&)>;
using HelpFunc = std::function<void(Command&, const Args&)>;

class Command : public std::enable_shared_from_this<Command> {
 public:
  std::string Use;    // the name, then an optional argument synopsis
  std::string Short;  // one line for command lists
  std::string Long;   // the help text's description (Short when empty)
  RunFunc RunE;       // none: the command only groups others and prints its help
  RunFunc ArgsCheck;  // validates the positional arguments before RunE
  // Runs after the argument check and before RunE of this command or of any descendant that
  // has none of its own (the nearest one up the tree is taken); its subject is the command
  // being run. A failure stops the run.
  RunFunc PersistentPreRunE;
  bool Hidden = false;

  static std::shared_ptr<Command> New(std::string use, std::string shortDescription);

  void AddCommand(std::shared_ptr<Command> child);
  const std::vector<std::shared_ptr<Command>>& Commands() const { return children_; }

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // A flag this command sees: its own, its persistent ones and its ancestors' persistent ones.
  Flag* LookupFlag(std::string_view name) const;

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  std::string UsageString() const;
  bool Runnable() const { return static_cast<bool>(RunE); }

  Command* Parent() const { return parent_; }
  Command& Root();

  // The help printer; the default prints the description and the usage text to Out().
  void SetHelpFunc(HelpFunc help) { help_ = std::move(help); }
  void PrintHelp(const Args& args);
  void DefaultHelp();

  // Streams, inherited from the parent unless set: help goes to Out (standard output by
  // default), Println to Err (standard error by default).
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;
  void Println(const std::string& line) const;

  // The context the tree was executed with.
  const rt::Context& Context() const;

  // Runs the command named by args (without the program name) under ctx.
  rt::Error Execute(const rt::Context& ctx, Args args);

 private:
  Command() = default;
  std::vector<Flag*> LocalFlagList() const;
  std::vector<Flag*> InheritedFlagList() const;
  rt::Error ParseFlags(const Args& args, Args& positional);
  Command* FindChild(std::string_view name) const;
  void EnsureHelp();

  Command* parent_ = nullptr;
  std::vector<std::shared_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  HelpFunc help_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::unique_ptr<rt::Context> ctx_;
  bool helpCommandAdded_ = false;
};

}  // namespace tw::cli
