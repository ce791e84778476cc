/*
 * Drives a small command tree through Execute with whole argument lists and checks what comes out:
 * parsed flag values, positional arguments, captured output and error texts. Tree is the shared
 * fixture; its Exec starts at the root, so command lookup, flag parsing, checks and run functions
 * are tested together. An rt::Error tests true on failure, so ASSERT_FALSE around Exec means the
 * run succeeded. Flag values and captured output live in the tree and carry over between runs, so
 * a case that needs a clean start builds another one.
 */
#include "internal/platform/cli/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tw::cli {
namespace {

// The commands hold pointers to out, err and debug, and the run function captures this, so a Tree
// must stay where it was built and must not be moved.
struct Tree {
  std::shared_ptr<Command> root = Command::New("app", "App");
  std::shared_ptr<Command> run = Command::New("run", "Run it");
  std::ostringstream out, err;
  Args seen;
  bool debug = false;

  Tree() {
    root->Long = "The app.";
    root->SetOut(&out);
    root->SetErr(&err);
    run->PersistentFlags().StringSlice("config", 'c', {"a.yaml"}, "Config files.");
    run->PersistentFlags().String("password", 'p', "", "Password.");
    // Shorthand 0 gives the flag no one-letter form.
    run->PersistentFlags().Bool("debug", 0, false, "Debug.", &debug);
    run->RunE = [this](Command&, const Args& args) -> rt::Error {
      seen = args;
      return {};
    };
    root->AddCommand(run);
  }
  rt::Error Exec(Args args) { return root->Execute(rt::Context::Background(), std::move(args)); }
};

TEST(Execute, ParsesFlagsInEveryForm) {
  Tree t;
  // The first -c value replaces the default a.yaml and the later --config adds two entries.
  // --debug takes no separate value, so pos stays positional, and after -- even -c is a plain
  // argument.
  ASSERT_FALSE(t.Exec({"run", "-c", "x.yaml", "--config=y.yaml,z.yaml", "-psecret", "--debug", "pos", "--", "-c"}));
  EXPECT_EQ(t.run->LookupFlag("config")->SliceValue(), (std::vector<std::string>{"x.yaml", "y.yaml", "z.yaml"}));
  EXPECT_EQ(t.run->LookupFlag("password")->StringValue(), "secret");
  EXPECT_TRUE(t.debug);
  EXPECT_EQ(t.seen, (Args{"pos", "-c"}));
}

TEST(Execute, DefaultsStayUntilSet) {
  Tree t;
  ASSERT_FALSE(t.Exec({"run", "--debug=false"}));
  EXPECT_FALSE(t.run->LookupFlag("config")->Changed());
  EXPECT_EQ(t.run->LookupFlag("config")->SliceValue(), (std::vector<std::string>{"a.yaml"}));
  EXPECT_FALSE(t.debug);
}

// The nearest pre-run up the tree runs once, after the argument check, with the command being
// run as its subject; its failure stops the run.
TEST(Execute, PersistentPreRunOfNearestAncestor) {
  Tree t;
  auto leaf = Command::New("leaf", "Leaf");
  std::vector<std::string> calls;
  leaf->RunE = [&](Command&, const Args&) -> rt::Error {
    calls.push_back("leaf");
    return {};
  };
  leaf->ArgsCheck = [](Command&, const Args& args) -> rt::Error {
    return args.empty() ? rt::Error{} : rt::New("no arguments");
  };
  t.run->AddCommand(leaf);
  // Must stay out of calls below: the nearer pre-run on run hides this one.
  t.root->PersistentPreRunE = [&](Command& c, const Args&) -> rt::Error {
    calls.push_back("root:" + c.Name());
    return {};
  };
  t.run->PersistentPreRunE = [&](Command& c, const Args&) -> rt::Error {
    calls.push_back("run:" + c.Name());
    // Refuses only when run itself is the subject, so the same hook lets leaf through.
    return c.Name() == "run" ? rt::New("refused") : rt::Error{};
  };
  ASSERT_FALSE(t.Exec({"run", "leaf"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"run:leaf", "leaf"}));

  calls.clear();
  EXPECT_EQ(t.Exec({"run", "leaf", "x"}).Message(), "no arguments");
  EXPECT_TRUE(calls.empty());

  EXPECT_EQ(t.Exec({"run"}).Message(), "refused");
  EXPECT_TRUE(t.seen.empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"run:run"}));
}

TEST(Execute, ErrorTexts) {
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "--config"}, "flag needs an argument: --config"},
      {{"run", "-c"}, "flag needs an argument: 'c' in -c"},
      {{"run", "--debug=maybe"},
       "invalid argument \"maybe\" for \"--debug\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"run", "---x"}, "bad flag syntax: ---x"},
      {{"walk"}, "unknown command \"walk\" for \"app\""},
      {{"--nope"}, "unknown flag: --nope"},
  };
  for (const auto& c : cases) {
    Tree t;
    rt::Error err = t.Exec(c.args);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(Help, RootHelpAndUsage) {
  Tree t;
  ASSERT_FALSE(t.Exec({"--help"}));
  // The help command and the --help flag appear although Tree registers neither.
  EXPECT_EQ(t.out.str(),
            "The app.\n\n"
            "Usage:\n"
            "  app [command]\n\n"
            "Available Commands:\n"
            "  help        Help about any command\n"
            "  run         Run it\n\n"
            "Flags:\n"
            "  -h, --help   help for app\n\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  // Without a command the root prints the same help.
  Tree bare;
  ASSERT_FALSE(bare.Exec({}));
  EXPECT_EQ(bare.out.str(), t.out.str());
}

TEST(Help, CommandUsageAlignsFlags) {
  Tree t;
  ASSERT_FALSE(t.Exec({"help", "run"}));
  // The longest head, that of --password, has 23 characters, so descriptions start after 26. A
  // false or empty default is not shown.
  EXPECT_EQ(t.out.str(),
            "Run it\n\n"
            "Usage:\n"
            "  app run [flags]\n\n"
            "Flags:\n"
            "  -c, --config strings    Config files. (default [a.yaml])\n"
            "      --debug             Debug.\n"
            "  -h, --help              help for run\n"
            "  -p, --password string   Password.\n");
}

}  // namespace
}  // namespace tw::cli
