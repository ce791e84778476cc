// The main of every test program (cmake/TwTargets.cmake packs several tests into one program).
// CTest runs one case per process, with --gtest_filter=Suite.Case. For discovery it asks for
// one test's cases at a time, --gtest_filter=tw-test:<test>: those whose file is one of that
// test's sources. A case whose file is none of the program's sources fails the listing, so a
// case can never go missing from CTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// Pairs of a source's path from the source root and the name of its test, then nullptr:
// generated for each program.
extern const char* const twTestSources[];

namespace {

constexpr std::string_view kTestFilter = "--gtest_filter=tw-test:";

// A case's file is the path its unit was compiled with: from the source root in a batch,
// absolute or relative to the build folder when compiled alone.
const char* TestOf(std::string_view file) {
  for (const char* const* entry = twTestSources; *entry != nullptr; entry += 2) {
    const std::string_view source = entry[0];
    if (file == source || (file.size() > source.size() && file.ends_with(source) &&
                           file[file.size() - source.size() - 1] == '/')) {
      return entry[1];
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string test;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i > 0 && arg.starts_with(kTestFilter)) {
      test = arg.substr(kTestFilter.size());
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  testing::InitGoogleMock(&argc, argv);
  if (!test.empty()) {
    std::string filter;
    bool strays = false;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const testing::TestInfo& info = *suite.GetTestInfo(j);
        const char* owner = TestOf(info.file());
        if (owner == nullptr) {
          std::fprintf(stderr, "%s.%s (%s) is in none of this program's test sources\n",
                       suite.name(), info.name(), info.file());
          strays = true;
        } else if (test == owner) {
          if (!filter.empty()) filter += ':';
          filter += suite.name();
          filter += '.';
          filter += info.name();
        }
      }
    }
    if (strays) return 2;
    // "-*" matches nothing: a test whose sources hold no case lists none.
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
  }
  return RUN_ALL_TESTS();
}
