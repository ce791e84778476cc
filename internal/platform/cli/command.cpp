/*
 * Implements a tree of commands with flags, generated help and dispatch. Execute stores the
 * context, makes sure help exists throughout the tree, walks down to the command named by the
 * arguments and lets that command parse the flags gathered on the way. It then either prints help
 * or runs the argument check, the nearest persistent pre-run hook and the command itself, stopping
 * at the first error. Parents own their children, and children use a back pointer to find
 * inherited flags, streams and the context.
 */
#include "internal/platform/cli/command.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

namespace tw::cli {
namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// A bool flag never consumes the following argument; it can still be given a value with "=".
bool TakesValue(const Flag* f) { return f->Kind() != FlagKind::kBool; }

}  // namespace

std::shared_ptr<Command> Command::New(std::string use, std::string shortDescription) {
  auto c = std::shared_ptr<Command>(new Command());
  c->Use = std::move(use);
  c->Short = std::move(shortDescription);
  return c;
}

void Command::AddCommand(std::shared_ptr<Command> child) {
  // The back pointer does not own, so a parent must outlive its children. It is set first because
  // the move below leaves child empty.
  child->parent_ = this;
  children_.push_back(std::move(child));
}

// The first word of Use is the name, so "help [command]" gives "help".
std::string Command::Name() const {
  auto space = Use.find(' ');
  return space == std::string::npos ? Use : Use.substr(0, space);
}

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";  // --help is always there
  return line;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// The command's own local flags win, then persistent flags from here up to the root, nearest
// first. Local flags of a parent are not visible to its children.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = local_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::LocalFlagList() const {
  std::vector<Flag*> out = local_.Sorted();
  for (Flag* f : persistent_.Sorted()) out.push_back(f);
  return out;
}

std::vector<Flag*> Command::InheritedFlagList() const {
  std::vector<Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->persistent_.Sorted()) out.push_back(f);
  }
  return out;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Can run repeatedly, as Execute calls it each time: flags and the help command are added only
// where missing. An application's own "help" child is kept.
void Command::EnsureHelp() {
  if (!local_.Lookup("help")) local_.Bool("help", 'h', false, "help for " + Name());
  for (auto& c : children_) c->EnsureHelp();
  if (parent_ == nullptr && !children_.empty() && !helpCommandAdded_ && !FindChild("help")) {
    helpCommandAdded_ = true;
    auto help = Command::New("help [command]", "Help about any command");
    help->Long = "Help provides help for any command in the application.\nSimply type " + Name() +
                 " help [path to command] for full details.";
    help->RunE = [](Command& self, const Args& args) -> rt::Error {
      Command* target = &self.Root();
      for (const auto& a : args) {
        Command* next = target->FindChild(a);
        // An unknown topic prints a message and the root's usage, but still counts as success.
        if (next == nullptr) {
          self.Out() << "Unknown help topic [`" << fmt::format("{}", fmt::join(args, " ")) << "`]\n";
          self.Out() << self.Root().UsageString();
          return {};
        }
        target = next;
      }
      target->PrintHelp(args);
      return {};
    };
    // The loop over the children has already run, so the new command needs its own --help flag
    // added here.
    help->EnsureHelp();
    AddCommand(std::move(help));
  }
}

std::string Command::UsageString() const {
  std::vector<const Command*> available;
  size_t pad = 11;
  for (const auto& c : children_) {
    pad = std::max(pad, c->Name().size());
    if (!c->Hidden) available.push_back(c.get());
  }
  std::sort(available.begin(), available.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (!available.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!available.empty()) {
    out += "\n\nAvailable Commands:";
    // pad is the column width, at least 11, so "wallet" is followed by five spaces and then the
    // separating one.
    for (const Command* c : available) out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->Short);
  }
  if (auto local = LocalFlagList(); !local.empty()) out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  if (auto inherited = InheritedFlagList(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  }
  if (!available.empty()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

void Command::PrintHelp(const Args& args) {
  // The custom help function applies to this command alone and is not looked up in parents.
  if (help_) {
    help_(*this, args);
    return;
  }
  DefaultHelp();
}

void Command::DefaultHelp() {
  const std::string& about = Long.empty() ? Short : Long;
  if (!about.empty()) Out() << TrimRight(about) << "\n\n";
  if (Runnable() || !children_.empty()) Out() << UsageString();
}

// The nearest command with its own stream decides, so setting one on the root redirects the whole
// tree.
std::ostream& Command::Out() const {
  if (out_) return *out_;
  return parent_ ? parent_->Out() : std::cout;
}

std::ostream& Command::Err() const {
  if (err_) return *err_;
  return parent_ ? parent_->Err() : std::cerr;
}

// Writes to the error stream, not to Out.
void Command::Println(const std::string& line) const { Err() << line << "\n"; }

// Execute stores the context on the command it was called on, so sub-commands find it through
// their parents. The static fallback exists because a reference is returned.
const rt::Context& Command::Context() const {
  if (ctx_) return *ctx_;
  if (parent_) return parent_->Context();
  static const rt::Context background = rt::Context::Background();
  return background;
}

// Stops at the first bad flag; flags set before it keep their new values.
rt::Error Command::ParseFlags(const Args& args, Args& positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {};
    }
    // An empty argument and a lone "-" count as positional.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') return rt::Errorf("bad flag syntax: {}", a);
      auto eq = body.find('=');
      // Without "=", eq is npos and substr returns the whole body, so "--name" and "--name=v" both
      // give "name".
      std::string name = body.substr(0, eq);
      Flag* f = LookupFlag(name);
      if (f == nullptr) return rt::Errorf("unknown flag: --{}", name);
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (!TakesValue(f)) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // Takes the next argument as it stands, even if it begins with a dash.
        value = args[++i];
      } else {
        return rt::Errorf("flag needs an argument: {}", a);
      }
      if (auto err = f->Set(value)) {
        return rt::Errorf("invalid argument \"{}\" for \"--{}\" flag: {}", value, f->Name(), err.Message());
      }
      continue;
    }
    // One or more shorthands: -p secret, -psecret, -p=secret, -h.
    std::string shorthands = a.substr(1);
    // Each pass handles one letter. With v a bool and p taking a value, "-vp=secret" first sets v
    // to "true" and leaves "p=secret", then sets p to "secret".
    while (!shorthands.empty()) {
      char c = shorthands[0];
      Flag* f = nullptr;
      for (const Command* cmd = this; cmd != nullptr && f == nullptr; cmd = cmd->parent_) {
        if (cmd == this) f = local_.LookupShorthand(c);
        if (f == nullptr) f = cmd->persistent_.LookupShorthand(c);
      }
      if (f == nullptr) return rt::Errorf("unknown shorthand flag: '{}' in -{}", c, shorthands);
      std::string value;
      std::string rest = shorthands.substr(1);
      if (rest.size() > 0 && rest[0] == '=') {
        value = rest.substr(1);
        rest.clear();
      } else if (!TakesValue(f)) {
        value = "true";
      } else if (!rest.empty()) {
        value = rest;
        rest.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return rt::Errorf("flag needs an argument: '{}' in -{}", c, shorthands);
      }
      if (auto err = f->Set(value)) {
        return rt::Errorf("invalid argument \"{}\" for \"-{}, --{}\" flag: {}", value, c, f->Name(), err.Message());
      }
      shorthands = rest;
    }
  }
  return {};
}

rt::Error Command::Execute(const rt::Context& ctx, Args args) {
  ctx_ = std::make_unique<rt::Context>(ctx);
  EnsureHelp();

  // Walk down the tree along the leading positional arguments that name sub-commands.
  Command* cmd = this;
  // Collects what does not name a sub-command, including flags written before the name, for the
  // final command to parse.
  Args rest;
  bool searching = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!searching) {
      rest.push_back(a);
      continue;
    }
    if (a == "--") {
      searching = false;
      rest.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      // A flag that takes a value consumes the next argument unless written with "=".
      bool longForm = a[1] == '-';
      Flag* f = nullptr;
      if (longForm && a.find('=') == std::string::npos) {
        f = cmd->LookupFlag(a.substr(2));
      } else if (!longForm && a.size() == 2) {
        for (const Command* c = cmd; c != nullptr && f == nullptr; c = c->parent_) {
          if (c == cmd) f = c->local_.LookupShorthand(a[1]);
          if (f == nullptr) f = c->persistent_.LookupShorthand(a[1]);
        }
      }
      // Skips over the flag's value so that it is not mistaken for a command: with a root flag
      // --config that takes a value, "--config f run" still reaches run. Unknown flags are left
      // for ParseFlags to report.
      if (f != nullptr && TakesValue(f) && i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    if (Command* child = cmd->FindChild(a)) {
      cmd = child;
      continue;
    }
    // The first word that names no child ends the descent, so later words stay arguments even if
    // they match a command.
    searching = false;
    rest.push_back(a);
  }

  Args positional;
  if (auto err = cmd->ParseFlags(rest, positional)) return err;
  // Tested before the argument checks, so --help works without the required arguments; a bad flag
  // is still reported first.
  if (Flag* help = cmd->local_.Lookup("help"); help && help->BoolValue()) {
    cmd->PrintHelp(positional);
    return {};
  }
  // Only a root with children and no check of its own rejects stray words here.
  if (!cmd->ArgsCheck && cmd->parent_ == nullptr && !cmd->children_.empty() && !positional.empty()) {
    return rt::Errorf("unknown command \"{}\" for \"{}\"", positional[0], cmd->CommandPath());
  }
  if (!cmd->Runnable()) {
    cmd->PrintHelp(positional);
    return {};
  }
  if (cmd->ArgsCheck) {
    if (auto err = cmd->ArgsCheck(*cmd, positional)) return err;
  }
  // Only the nearest hook runs, and it receives the chosen command, not the one that defines the
  // hook.
  for (Command* c = cmd; c != nullptr; c = c->parent_) {
    if (!c->PersistentPreRunE) continue;
    if (auto err = c->PersistentPreRunE(*cmd, positional)) return err;
    break;
  }
  return cmd->RunE(*cmd, positional);
}

}  // namespace tw::cli
