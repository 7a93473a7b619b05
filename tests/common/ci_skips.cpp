// Linked into the test programs that ctest runs with a skip rule. In CI
// (CI=true) a skipped test fails the run, so that a missing install step can
// never hide behind a green CI. Elsewhere the skips are reported with the
// line that ctest's SKIP_REGULAR_EXPRESSION looks for ("velmora-tests: N
// skipped").
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

class SkipsInCi final : public ::testing::Environment {
 public:
  void TearDown() override {
    const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
    if (skipped == 0) return;
    if (in_ci()) {
      ADD_FAILURE() << skipped << " test(s) skipped: in CI (CI=true) a skip fails the run";
    } else {
      std::printf("velmora-tests: %d skipped\n", skipped);
      std::fflush(stdout);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kSkipsInCi =
    ::testing::AddGlobalTestEnvironment(new SkipsInCi);

}  // namespace
