// The account command as an operator runs it: the built program against a local chain, with a
// key store and a staging folder of the test's own.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "test/fixtures/root_usage.hpp"
#include "internal/node/config/manager.hpp"
#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/keyfile.hpp"
#include "internal/platform/logging/logger.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/support/program.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::command::account {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A copy of the command's own text, so that a change of wording there shows up as a failing test.
constexpr std::string_view kNote =
    "\tNote: After `validatorJoin`ing, you will also need to set `node.validatorWalletAddress` in your config.yaml\n";

// What new and import print at the end without --setup. The two line breaks after the address are
// the end of its line and the blank line before the note.
std::string Instructions(const std::string& address) {
  return "\tTo use this operator account, add the following to your config.yaml:\n\t  node:\n\t    operatorAddress: " +
         address + "\n\n" + std::string(kNote);
}

// A file that cannot be opened reads as an empty text, so comparing with expected contents such as
// "keep" fails when the file is gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary that closes at the end of the statement, so the contents are complete
// before the program under test starts. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t Mode(const std::string& path) {
  struct stat st{};
  // Zero stands for a file that cannot be examined, which makes a comparison with 0600 fail
  // instead of passing by accident.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission bits: 0100600 for a regular file becomes
  // 0600.
  return st.st_mode & 07777;
}

std::string RpcConfig(const std::string& rpcUrl) {
  return "rollup:\n  tarnwellchainrpcurl: \"" + rpcUrl + "\"\n  tarnwellchainwebsocketurl: \"ws" + rpcUrl.substr(4) +
         "\"\ndatadir: \"./data\"\nlogging:\n  level: \"INFO\"\n  file:\n    enabled: false\nnode:\n  mode: \"full\"\n";
}

// The key has no 0x prefix. Both texts are empty when New could not find them in the output.
struct Created {
  std::string address, key;
};

// A work folder (the process's start folder, holding c.yaml and the key store under data/), a
// private TMPDIR, and a chain when the case needs one.
class AccountCli : public ::testing::Test {
 protected:
  void StartChain() {
    // GTEST_SKIP returns from this helper alone, not from the test that called it. That is why
    // callers test IsSkipped right afterwards.
    if (!testing::Anvil::Available()) GTEST_SKIP() << "anvil is not installed";
    auto anvil = testing::Anvil::Start();
    ASSERT_TRUE(anvil) << anvil.error().Message();
    anvil_ = std::move(*anvil);
    // Replaces the configuration written by SetUp, whose address no chain answers on.
    WriteConfig(RpcConfig(anvil_->Url()));
  }
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(tmp_);
    // Without a chain every case that reaches the wallet fails; the pre-run ones need none.
    WriteConfig(RpcConfig("http://127.0.0.1:1"));
  }
  void WriteConfig(const std::string& text) { WriteFile(Work("c.yaml"), text); }

  std::string Work(const std::string& name) const { return (work_ / name).string(); }
  std::string KeyStore() const { return Work("data/keystore"); }

  testsupport::ProgramOutcome Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                  std::optional<mode_t> umask = {}) const {
    // Set last, so a case cannot override it; TmpEmpty would otherwise be looking at a folder the
    // program did not use.
    env["TMPDIR"] = tmp_.string();
    args.insert(args.begin(), "account");
    // The work folder is the start folder, so relative names such as c.yaml or out.json resolve
    // there. The creation mask is passed on for the cases that set one.
    auto o = testsupport::RunProgram({.binary = TW_NODE_BINARY, .args = std::move(args), .env = std::move(env),
                                      .cwd = work_.string(), .umask = umask});
    o.err = testsupport::PlainText(o.err);
    o.out = testsupport::PlainText(o.out);
    return o;
  }

  Created New(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"new", "-c", "c.yaml", "-p", "pw", "--print"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = Run(args);
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
    // returns Created.
    EXPECT_EQ(o.status, 0) << o.err;
    std::smatch m;
    // The pattern is tied to the start of the output but not to its end, since instructions or an
    // export line follow the key. It relies on --print, which the arguments above include.
    static const std::regex kCreated("^\nOperator account created:\n\tOperator address: (0x[0-9a-fA-F]{40})\n"
                                     "\tPrivate key: ([0-9a-f]{64})\n");
    EXPECT_TRUE(std::regex_search(o.err, m, kCreated)) << o.err;
    // A failed search leaves no groups, and the empty result makes the caller's later comparisons
    // fail.
    if (m.empty()) return {};
    return {m[1], m[2]};
  }

  size_t KeyFiles() const {
    // The folder does not exist until a wallet has been built, and a missing folder counts as no
    // key files.
    if (!fs::exists(KeyStore())) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(KeyStore()), fs::directory_iterator()));
  }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }

  // Order matters: work_ and tmp_ are computed from dir_, so dir_ must be declared first. The
  // reverse order on destruction releases the chain before the temporary folder.
  testing::TempDir dir_;
  fs::path work_ = dir_.Path() / "work";
  fs::path tmp_ = dir_.Path() / "tmp";
  std::unique_ptr<testing::Anvil> anvil_;
};

// argv and environment -> standard error, standard output and status, for the cases that
// end before or right after the wallet is built.
// An error that is neither a usage nor a pre-run failure is logged by the process entry as
// "Failed to execute root command" on the console log, standard output.
std::string Logged(const std::string& error) { return "ERR Failed to execute root command error=\"" + error; }

// Standard output holds only the console log: the dependency container's INFO lines while
// it builds the wallet service and stops its tasks, nothing at WARN or above.
void ExpectOnlyInfoLog(const std::string& out) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The pattern has to match the whole line: a time, then INF or DBG. A line at WRN or ERR, or a
    // stray line without a time, fails and shows the full output.
    EXPECT_THAT(line, ::testing::MatchesRegex("^[0-9TZ:-]+ (INF|DBG) .*")) << out;
  }
}

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  std::string err;      // the whole standard error, or when `part` a part of the logged error
  bool part = false;
  bool chain = false;
  // Failure is the usual outcome in this table, so a case that succeeds sets 0 itself.
  int status = 1;
  // False for ListEmpty alone, where the key file count is not checked.
  bool keyStoreUntouched = true;
};

// For commands that end before the wallet is built: no chain, status 1, and standard error
// compared in full.
CliCase Exact(std::string name, std::vector<std::string> args, std::string err) {
  return {std::move(name), std::move(args), std::move(err), false, false, 1, true};
}
// For checks made inside the action. They come after the pre-run has built the wallet, hence the
// chain, and their errors are logged instead of printed.
CliCase OnChain(std::string name, std::vector<std::string> args, std::string part) {
  return {std::move(name), std::move(args), std::move(part), true, true, 1, true};
}

class AccountCliTable : public AccountCli, public ::testing::WithParamInterface<CliCase> {};

TEST_P(AccountCliTable, Outcome) {
  const CliCase& c = GetParam();
  if (c.chain) StartChain();
  if (IsSkipped()) return;
  auto o = Run(c.args);
  // Two ways out: usage and pre-run errors are printed on standard error, while errors from the
  // configuration, the wallet or the action are logged on standard output and leave standard error
  // empty.
  if (c.part) {
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, HasSubstr(Logged(c.err)));
  } else {
    EXPECT_EQ(o.err, c.err);
    ExpectOnlyInfoLog(o.out);
  }
  EXPECT_EQ(o.status, c.status) << o.err;
  if (c.keyStoreUntouched) {
    EXPECT_EQ(KeyFiles(), 0u);
  }
  // Holds for successes and failures alike: no case may leave something in the staging area.
  EXPECT_TRUE(TmpEmpty());
}

// A usage error shows the usage of the whole program, not that of the account command.
const std::string kUsage = "invalid command usage\n" + std::string(nodetesting::kRootUsage) + "\n";

// The cases with wrong arguments give neither -c nor -p, and still the arguments are what gets
// reported, so the count is checked before the pre-run. In the same way the missing address needs
// no chain. ChainDown uses port 1 from SetUp and expects the full trail of wrapped errors that
// leads to the chain client.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountCliTable,
    ::testing::Values(
        Exact("NewWithArgument", {"new", "x"}, "accepts 0 arg(s), received 1: " + kUsage),
        Exact("ShowWithoutArgument", {"show"}, "accepts 1 arg(s), received 0: " + kUsage),
        Exact("ShowWithTwoArguments", {"show", "a", "b"}, "accepts 1 arg(s), received 2: " + kUsage),
        Exact("ExportWithArgument", {"export", "x"}, kUsage), Exact("ImportWithArgument", {"import", "x"}, kUsage),
        Exact("ListWithArgument", {"list", "x"}, kUsage),
        Exact("NewWithoutPassword", {"new", "-c", "c.yaml"}, "Error: \n\t flag: password is required\n"),
        Exact("ExportWithoutAddressNeedsNoChain", {"export", "-c", "c.yaml", "-p", "pw"},
              "Error: \n\t run: address is required\n"),
        CliCase{"ChainDown", {"list", "-c", "c.yaml"}, "account command: build wallet service: build wallet: get chain ID: build zkSync: ", true, false,
                1, true},
        OnChain("NewExportWithoutPassphrase", {"new", "-c", "c.yaml", "-p", "pw", "--export", "out.json"},
                "passphrase is required to export the account"),
        OnChain("ImportFileWithoutPassphrase", {"import", "-c", "c.yaml", "-p", "pw", "--path", "k.json"},
                "passphrase is required to import the account"),
        OnChain("ImportWithoutSource", {"import", "-c", "c.yaml", "-p", "pw"}, "import path or private key is required"),
        CliCase{"ListEmpty",
                {"list", "-c", "c.yaml"},
                "\nAccounts in node wallet:\n\tNo accounts found\n\nCurrent configuration:\n"
                "\tOperator address: [not configured]\n\n",
                false,
                true,
                0,
                false}),
    [](const ::testing::TestParamInfo<CliCase>& p) { return p.param.name; });

TEST_F(AccountCli, AloneLoadsNothing) {
  // The unclosed bracket makes this invalid YAML, so an attempt to load it would fail the command.
  // Status 0 shows that it was not read.
  WriteConfig("not: [valid");
  auto o = Run({});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, ::testing::StartsWith("Manage operator accounts within the node wallet\n\nUsage:\n"));
  EXPECT_EQ(o.err, "");
  // The data folder would appear with a key store, so its absence shows that no wallet was built.
  EXPECT_FALSE(fs::exists(Work("data")));
}

TEST_F(AccountCli, NewPrintsTheAccountAndShowReadsItBack) {
  StartChain();
  if (IsSkipped()) return;
  auto o = Run({"new", "-c", "c.yaml", "-p", "pw", "--print"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.err, m, std::regex("Operator address: (0x[0-9a-fA-F]{40})\n\tPrivate key: ([0-9a-f]{64})")));
  const std::string address = m[1], key = m[2];
  auto parsed = eth::PrivateKey::FromHex(key);
  ASSERT_TRUE(parsed);
  // Deriving the address from the printed key proves that the two belong together and that the
  // address is printed in the form Hex gives.
  EXPECT_EQ(eth::KeyToAddress(*parsed).Hex(), address);
  EXPECT_EQ(o.err, "\nOperator account created:\n\tOperator address: " + address + "\n\tPrivate key: " + key + "\n" +
                       Instructions(address));
  ExpectOnlyInfoLog(o.out);
  // Standard output carries the log, and the private key must not end up there even when --print
  // shows it on standard error.
  EXPECT_EQ(o.out.find(key), std::string::npos);

  // Without --print the key stays out.
  auto quiet = Run({"new", "-c", "c.yaml", "-p", "pw"});
  // This creates a second account in the same store, so the list at the end is searched for the
  // first address and not compared whole.
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("Private key")));

  auto shown = Run({"show", address, "-c", "c.yaml", "-p", "pw"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "\nAccount details:\n\tAddress: " + address + "\n\tPrivate key: " + key + "\n\n");

  std::string lower = address;
  // Lower case names the same account, but show compares text, so the lookup must fail. The
  // message repeats the address as typed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto missing = Run({"show", lower, "-c", "c.yaml", "-p", "pw"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr(Logged("account " + lower + " not found in wallet")));

  // No -p here: listing works without the wallet password.
  auto listed = Run({"list", "-c", "c.yaml"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.err, HasSubstr("\tAddress: " + address + "\n"));
}

TEST_F(AccountCli, ReimportFailsUnlessQuiet) {
  StartChain();
  if (IsSkipped()) return;
  Created c = New();
  // The key is already in the store from New, so this import has to fail, naming both the step and
  // the cause.
  auto again = Run({"import", "-c", "c.yaml", "-p", "pw", "--private-key", c.key});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.out, HasSubstr(Logged("import account")));
  EXPECT_THAT(again.out, HasSubstr("account already exists"));

  // The 0x prefix is added here and left out above, so both spellings of the key are covered.
  auto quiet = Run({"import", "-c", "c.yaml", "-p", "pw", "--private-key", "0x" + c.key, "--quiet"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  // The output is that of a first import, so a script using --quiet need not tell the two apart.
  EXPECT_EQ(quiet.err, "\nOperator account imported:\n\tOperator address: " + c.address + "\n" + Instructions(c.address));
  // One file after three commands: neither the refused nor the quiet import stored a second copy.
  EXPECT_EQ(KeyFiles(), 1u);
}

// Both sources are imported, the file first; the key's account is the one reported, and a
// failing file import fails the command even when the key imports.
TEST_F(AccountCli, ImportOfFileAndKey) {
  StartChain();
  if (IsSkipped()) return;
  auto fileKey = eth::GenerateKey();
  auto rawKey = eth::GenerateKey();
  ASSERT_TRUE(fileKey && rawKey);
  // The file's passphrase "pp" differs from the wallet password "pw", so an import that mixed them
  // up would fail. The light scrypt parameters keep the test quick.
  auto json = eth::EncryptKey(*fileKey, "pp", eth::kLightScrypt);
  ASSERT_TRUE(json);
  WriteFile(Work("k.json"), *json);
  const std::string rawHex = eth::HexEncode(rawKey->Bytes());

  auto both = Run({"import", "-c", "c.yaml", "-p", "pw", "--path", "k.json", "--passphrase", "pp", "--private-key", rawHex});
  EXPECT_EQ(both.status, 0) << both.err;
  // Both imports succeed, and the address shown is the one of the raw key because it is handled
  // last.
  EXPECT_THAT(both.err, HasSubstr("\tOperator address: " + eth::KeyToAddress(*rawKey).Hex() + "\n"));
  EXPECT_EQ(KeyFiles(), 2u);

  // A fresh key is needed: repeating the first one would be refused as already existing, and the
  // failure could then not be put down to the file alone.
  auto other = eth::GenerateKey();
  ASSERT_TRUE(other);
  auto badFile = Run({"import", "-c", "c.yaml", "-p", "pw", "--path", "k.json", "--passphrase", "wrong", "--private-key",
                      eth::HexEncode(other->Bytes())});
  EXPECT_EQ(badFile.status, 1);
  EXPECT_THAT(badFile.out, HasSubstr(Logged("import account")));
  // Two files from the first import plus the new key make three.
  EXPECT_EQ(KeyFiles(), 3u);  // the key's import is still made
}

// Key files that cannot be read: a clear error, status 1, the key store as it was.
TEST_F(AccountCli, BadKeyFilesAreRefused) {
  StartChain();
  if (IsSkipped()) return;
  auto key = eth::GenerateKey();
  ASSERT_TRUE(key);
  auto json = eth::EncryptKey(*key, "pp", eth::kLightScrypt);
  ASSERT_TRUE(json);
  std::string absurd = *json;
  // The text `"n":4096` is eight characters long, which is the length replaced. The new value is
  // 2^40; scrypt needs 128 * N * r bytes, so at least 2^47 even with r = 1, and the file has to be
  // refused before that memory is requested. The search depends on the light parameters writing n
  // as 4096.
  absurd.replace(absurd.find("\"n\":4096"), 8, "\"n\":1099511627776");
  struct Bad {
    std::string name, text, passphrase, err;
  };
  // The first two cases expect just the general wrapper text; the last two also pin the cause. An
  // empty text marks the case in which no file is written.
  for (const Bad& b : std::vector<Bad>{{"truncated", json->substr(0, json->size() / 2), "pp", "import account"},
                                        {"wrong passphrase", *json, "nope", "import account"},
                                        {"absurd scrypt N", absurd, "pp", "scrypt parameters need too much memory"},
                                        {"missing", "", "pp", "read keyJSON from file"}}) {
    SCOPED_TRACE(b.name);
    if (!b.text.empty()) WriteFile(Work("bad.json"), b.text);
    // The missing case uses a name of its own, since bad.json is still there from the earlier
    // rounds.
    auto o = Run({"import", "-c", "c.yaml", "-p", "pw", "--path", b.text.empty() ? "none.json" : "bad.json",
                  "--passphrase", b.passphrase});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr(b.err));
    // The store is shared by all four rounds, so zero each time means that none of them added a
    // file.
    EXPECT_EQ(KeyFiles(), 0u);
  }
}

// Exported files: 0600 whatever the creation mask, relative targets under the start folder,
// directory targets named after the address, and nothing left in TMPDIR, failures included.
enum class Target { kNewIntoDirectory, kRelative, kDirectory, kAbsolute, kExistingFile };
struct ExportCase {
  std::string name;
  // The creation mask the program runs under; the accounts in these cases are made with or without
  // it as the target requires.
  mode_t umask;
  Target target;
};

class AccountExport : public AccountCli, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(AccountExport, TargetIsPrivate) {
  StartChain();
  if (IsSkipped()) return;
  const ExportCase& ec = GetParam();
  // The directory has to exist beforehand, or `out` would be taken for the name of a file.
  fs::create_directories(Work("out"));
  if (ec.target == Target::kNewIntoDirectory) {
    auto o = Run({"new", "-c", "c.yaml", "-p", "pw", "--export", "out", "--passphrase", "pp"}, {}, ec.umask);
    ASSERT_EQ(o.status, 0) << o.err << o.out;
    std::smatch m;
    // The address is not known in advance, so it is read from the output before the name of the
    // exported file can be worked out.
    ASSERT_TRUE(std::regex_search(o.err, m, std::regex("Operator address: (0x[0-9a-fA-F]{40})\n")));
    // Here the file is named after the address as new prints it, with no extension. The export
    // cases below expect the typed form instead.
    const std::string landed = Work("out/" + m[1].str());
    EXPECT_THAT(o.err, HasSubstr("\tAccount exported to: " + landed + "\n"));
    EXPECT_EQ(Mode(landed), 0600u);
    EXPECT_TRUE(TmpEmpty());
    return;
  }
  Created c = New();
  // The address as the operator typed it (lower case) names the file in a directory target.
  std::string typed = c.address;
  // Starts after the two characters of "0x" and lowers the digits only.
  std::transform(typed.begin() + 2, typed.end(), typed.begin() + 2, [](unsigned char ch) { return std::tolower(ch); });
  WriteFile(Work("existing.json"), "old");
  // Readable by others at first, so the 0600 check below shows that exporting over an existing
  // file tightens its mode as well as replacing its contents.
  fs::permissions(Work("existing.json"), fs::perms(0644));
  std::string path, landed;
  switch (ec.target) {
    // The path is given relative to the start folder, and the command reports it in full.
    case Target::kRelative: path = "rel.json", landed = Work("rel.json"); break;
    case Target::kDirectory: path = "out", landed = Work("out/" + typed); break;
    case Target::kAbsolute: path = landed = Work("abs.json"); break;
    // Covers kExistingFile; kNewIntoDirectory has returned above.
    default: path = "existing.json", landed = Work("existing.json"); break;
  }
  auto o = Run({"export", "-c", "c.yaml", "-p", "pw", "-a", typed, "--path", path, "--passphrase", "pp"}, {}, ec.umask);
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  EXPECT_EQ(o.err, "\nAccount exported:\n\tAddress: " + typed + "\n\tExported to: " + landed + "\n\n");
  EXPECT_EQ(Mode(landed), 0600u);
  // Decrypting with "pp" and comparing the key shows that the file is complete and protected by
  // the export passphrase, not by the wallet password.
  auto decrypted = eth::DecryptKey(ReadFile(landed), "pp");
  ASSERT_TRUE(decrypted) << decrypted.error().Message();
  EXPECT_EQ(eth::HexEncode(decrypted->key.Bytes()), c.key);
  EXPECT_TRUE(TmpEmpty());
}

std::vector<ExportCase> ExportCases() {
  std::vector<ExportCase> out;
  // A mask of 0 takes no permissions away, so a file created as 0666 would stay that way; with 022
  // it would become 0644. Both differ from 0600, so the program has to set the mode itself. Two
  // masks and five targets give ten cases.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    std::string m = mask == 0 ? "Umask000" : "Umask022";
    out.push_back({"NewIntoDirectory" + m, mask, Target::kNewIntoDirectory});
    out.push_back({"Relative" + m, mask, Target::kRelative});
    out.push_back({"Directory" + m, mask, Target::kDirectory});
    out.push_back({"Absolute" + m, mask, Target::kAbsolute});
    out.push_back({"ExistingFile" + m, mask, Target::kExistingFile});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Targets, AccountExport, ::testing::ValuesIn(ExportCases()),
                         [](const ::testing::TestParamInfo<ExportCase>& p) { return p.param.name; });

// A failed export leaves neither a target nor a staged file; --print writes no file at all.
TEST_F(AccountCli, ExportFailuresLeaveNothing) {
  StartChain();
  if (IsSkipped()) return;
  Created c = New();
  // An address text that names a path stays inside the staging folder: nothing beside it goes.
  WriteFile((tmp_ / "victim").string(), "keep");
  auto escape = Run({"export", "-c", "c.yaml", "-p", "pw", "-a", "../victim", "--path", "e.json", "--passphrase", "pp"});
  EXPECT_EQ(escape.status, 1);
  EXPECT_THAT(escape.out, HasSubstr(Logged("export account: invalid account address")));
  EXPECT_EQ(ReadFile((tmp_ / "victim").string()), "keep");
  // Removed so that the TmpEmpty checks below see nothing but what the program left behind.
  fs::remove(tmp_ / "victim");
  // The parent folder does not exist and is not created. The failure comes after the wallet has
  // written the staged key file, so this also tests the clean-up.
  auto failed = Run({"export", "-c", "c.yaml", "-p", "pw", "-a", c.address, "--path", "no/such/dir/f.json",
                     "--passphrase", "pp"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.out, HasSubstr(Logged("export account: create/open target file")));
  EXPECT_TRUE(TmpEmpty());

  // With the wrong wallet password the key cannot be opened, so the copy is not reached and no
  // target may appear.
  auto wrongPassword = Run({"export", "-c", "c.yaml", "-p", "bad", "-a", c.address, "--path", "x.json",
                            "--passphrase", "pp"});
  EXPECT_EQ(wrongPassword.status, 1);
  EXPECT_THAT(wrongPassword.out, HasSubstr(Logged("export account")));
  EXPECT_FALSE(fs::exists(Work("x.json")));
  EXPECT_TRUE(TmpEmpty());

  // Neither --path nor --passphrase is given: printing needs neither.
  auto printed = Run({"export", "-c", "c.yaml", "-p", "pw", "-a", c.address, "--print"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "\nAccount exported:\n\tAddress: " + c.address + "\n\tPrivate key: " + c.key + "\n\n");
  EXPECT_TRUE(TmpEmpty());
}

// A symbolic link planted at the target is refused: the file it points at, a key file of the
// operator's own or one not there yet, is never written.
TEST_F(AccountCli, ExportRefusesALinkAtTheTarget) {
  StartChain();
  if (IsSkipped()) return;
  Created c = New();
  struct Case {
    std::string name;
    bool victimExists;
  };
  for (const auto& lc : std::vector<Case>{{"link to an existing file", true}, {"dangling link", false}}) {
    SCOPED_TRACE(lc.name);
    const std::string victim = Work("victim.json"), link = Work("planted.json");
    // Both are cleared for each round, since create_symlink fails if the name is taken. Removing
    // the link deletes the link itself, and a name that does not exist is no error.
    fs::remove(victim);
    fs::remove(link);
    if (lc.victimExists) WriteFile(victim, "keep");
    fs::create_symlink(victim, link);
    auto o = Run({"export", "-c", "c.yaml", "-p", "pw", "-a", c.address, "--path", "planted.json", "--passphrase", "pp"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr(Logged("export account: create/open target file")));
    // The link must survive as a link: replacing it with a regular file would also count as
    // writing at the target.
    EXPECT_TRUE(fs::is_symlink(link));
    if (lc.victimExists) {
      EXPECT_EQ(ReadFile(victim), "keep");
    } else {
      // For the dangling link, following it would have created the victim, so its absence shows
      // that the link was not followed.
      EXPECT_FALSE(fs::exists(victim));
    }
    EXPECT_TRUE(TmpEmpty());
    // Looks beside the target for a leftover whose name starts with a dot and the target's name,
    // which TmpEmpty would not notice.
    for (const auto& e : fs::directory_iterator(work_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".planted.json.")) << "staged file left: " << e.path();
    }
  }
}

// A configuration as a fresh load gives it, written out whole.
std::string Canonical(const std::vector<std::string>& files, const std::string& operatorAddress,
                      const std::string& outPath) {
  config::Manager manager(logging::NewNoLogger());
  auto loaded = manager.LoadConfig(rt::Context::Background(), files);
  // Failures come back as text, so they show up in the comparison instead of ending the test with
  // an exception.
  if (!loaded) return "load failed: " + loaded.error().Message();
  (*loaded)->Node.OperatorAddress = operatorAddress;
  // Loading and writing out again removes differences of layout and of defaults left unsaid, so
  // two results can be compared as text. The operator address is replaced by the argument, so
  // passing "" leaves it out of the comparison.
  if (auto err = manager.SaveTo(outPath)) return "save failed: " + err.Message();
  return ReadFile(outPath);
}

TEST_F(AccountCli, SetupWritesTheOperatorAddress) {
  StartChain();
  if (IsSkipped()) return;
  // An unusual mode, so that a save which recreated the file with default permissions would be
  // noticed below.
  fs::permissions(Work("c.yaml"), fs::perms(0640));
  // Taken before the command runs, as the reference for everything setup must leave alone.
  const std::string before = Canonical({Work("c.yaml")}, "", Work("before.yaml"));
  auto o = Run({"new", "-c", "c.yaml", "-p", "pw", "--setup"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.err, m, std::regex("Operator address: (0x[0-9a-fA-F]{40})\n")));
  const std::string address = m[1];
  // With --setup the instructions for editing the file by hand are not printed; the confirmation
  // and the note take their place.
  EXPECT_EQ(o.err, "\nOperator account created:\n\tOperator address: " + address +
                       "\n\tOperator address has been set in config.yaml\n\n" + std::string(kNote));
  EXPECT_EQ(Mode(Work("c.yaml")), 0640u);

  // A separate manager reads the file from disk, so this checks what was written and not what the
  // command held in memory.
  config::Manager fresh(logging::NewNoLogger());
  auto loaded = fresh.LoadConfig(rt::Context::Background(), {Work("c.yaml")});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Node.OperatorAddress, address);
  // With the address blanked on both sides, the rest of the configuration must be the same as
  // before.
  EXPECT_EQ(Canonical({Work("c.yaml")}, "", Work("after.yaml")), before);

  auto listed = Run({"list", "-c", "c.yaml"});
  EXPECT_THAT(listed.err, HasSubstr("Current configuration:\n\tOperator address: " + address + "\n"));
}

TEST_F(AccountCli, SetupWithTwoFilesWritesTheLast) {
  StartChain();
  if (IsSkipped()) return;
  // Holds a single setting, so the address found in it later can only have come from the command.
  WriteFile(Work("over.yaml"), "node:\n  network: \"local\"\n");
  const std::string base = ReadFile(Work("c.yaml"));
  auto key = eth::GenerateKey();
  ASSERT_TRUE(key);
  auto o = Run({"import", "-c", "c.yaml", "-c", "over.yaml", "-p", "pw", "--private-key", eth::HexEncode(key->Bytes()),
                "--setup"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The first file must stay the same byte for byte.
  EXPECT_EQ(ReadFile(Work("c.yaml")), base);
  config::Manager last(logging::NewNoLogger());
  // Loads the last file alone; together with c.yaml it would not show which of the two holds the
  // address.
  auto loaded = last.LoadConfig(rt::Context::Background(), {Work("over.yaml")});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Node.OperatorAddress, eth::KeyToAddress(*key).Hex());
}

// Key files travel both ways between ethers and us, with an ASCII and a non-ASCII passphrase
// (already in NFKC form, so both sides derive from the same bytes).
class AccountInterop : public AccountCli, public ::testing::WithParamInterface<std::string> {};

TEST_P(AccountInterop, EthersReadsOurs) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node or ethers is not installed";
  StartChain();
  if (IsSkipped()) return;
  const std::string passphrase = GetParam();
  // Two exports of the same key by different routes: one while the account is created, one from
  // the stored account.
  Created c = New({"--export", "new.json", "--passphrase", passphrase});
  auto exported = Run({"export", "-c", "c.yaml", "-p", "pw", "-a", c.address, "--path", "exp.json", "--passphrase",
                       passphrase});
  ASSERT_EQ(exported.status, 0) << exported.err;
  for (const char* file : {"new.json", "exp.json"}) {
    SCOPED_TRACE(file);
    auto r = testing::RunNodeScript("tools/vectors/decrypt_keyfile.js", {Work(file)}, passphrase);
    ASSERT_EQ(r.status, 0) << r.out;
    auto v = boost::json::parse(r.out);
    EXPECT_EQ(testing::Str(v, "address"), c.address);
    // The script reports the key with 0x, while our output has none, so the prefix is added for
    // the comparison.
    EXPECT_EQ(testing::Str(v, "privateKey"), "0x" + c.key);
  }
}

TEST_P(AccountInterop, WeReadEthers) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node or ethers is not installed";
  StartChain();
  if (IsSkipped()) return;
  const std::string passphrase = GetParam();
  auto theirs = eth::GenerateKey();
  ASSERT_TRUE(theirs);
  // The script receives the key on the first line and the passphrase after it.
  auto w = testing::RunNodeScript("tools/vectors/encrypt_keyfile.js", {Work("ethers.json")},
                                  "0x" + eth::HexEncode(theirs->Bytes()) + "\n" + passphrase);
  ASSERT_EQ(w.status, 0) << w.out;
  auto imported = Run({"import", "-c", "c.yaml", "-p", "pw", "--path", "ethers.json", "--passphrase", passphrase});
  ASSERT_EQ(imported.status, 0) << imported.err << imported.out;
  // Computed from the generated key and not taken from the output, so the import has to recover
  // exactly that key.
  const std::string address = eth::KeyToAddress(*theirs).Hex();
  EXPECT_THAT(imported.err, HasSubstr("\tOperator address: " + address + "\n"));
  auto listed = Run({"list", "-c", "c.yaml"});
  EXPECT_THAT(listed.err, HasSubstr("\tAddress: " + address + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Passphrases, AccountInterop, ::testing::Values("correct horse", "pässwörd-ключ-鍵"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           // The index chooses the name because a test name may hold only letters,
                           // digits and underscores, which rules out the passphrases themselves.
                           return p.index == 0 ? std::string("Ascii") : std::string("NonAscii");
                         });

}  // namespace
}  // namespace tw::command::account
