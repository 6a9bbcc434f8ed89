// The peer helper (peer_support.h) for scripts and for the Windows test
// run, as a host program:
//   peer_tool corpus DIR       the streams and reference decodes of every
//                              case the Windows build decodes, DIR/<case>/
//   peer_tool reference IN OUT opj_decompress's decode of IN as OUT (PNM)
//   peer_tool lossy A B        whether PNM image B keeps to the lossy
//                              bounds against A; prints the share of
//                              samples that differ
// Exit status 0 on success, 1 on failure, 2 on wrong usage and 77 when a
// peer is missing (1 instead where CI is set).
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "interop_cases.h"

namespace kestrove::interop {
namespace {

int missing(const std::string& what) {
  std::fprintf(stderr, "%s%s\n", what.c_str(), missing_peers_fail() ? " (CI is set: a missing peer fails)" : "");
  return missing_peers_fail() ? 1 : 77;
}

int make_corpus(const fs::path& root) {
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::string absent;
  int made = 0, failed = 0;
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  cases.insert(cases.end(), std::begin(kPackedSources), std::end(kPackedSources));
  for (const Case& c : cases) {
    if (c.platforms != Platforms::all) continue;
    if (const std::string m = missing_peers(c); !m.empty()) {
      absent = m;
      continue;
    }
    const fs::path dir = root / c.name;
    fs::create_directories(dir, ec);
    std::string message;
    if (make_case_files(c, dir, &message)) {
      ++made;
    } else {
      ++failed;
      std::fprintf(stderr, "%s: %s\n", c.name, message.c_str());
      fs::remove_all(dir, ec);  // an incomplete case is not left for the tests
    }
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("peer corpus in %s: %d cases made in %lld ms, %d failed\n", root.string().c_str(), made,
              static_cast<long long>(ms), failed);
  if (failed) return 1;
  return absent.empty() ? 0 : missing("not every case made: " + absent);
}

int reference(const fs::path& in, const fs::path& out) {
  if (const std::string m = missing_tools({"opj_decompress"}); !m.empty()) return missing(m);
  const std::string cmd = "opj_decompress -i " + quoted(in) + " -o " + quoted(out) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return 1;
  }
  return 0;
}

int lossy(const fs::path& expected, const fs::path& actual) {
  std::vector<Plane> e, a;
  if (!read_pnm(expected, &e) || !read_pnm(actual, &a)) {
    std::printf("cannot read %s or %s as PNM\n", expected.string().c_str(), actual.string().c_str());
    return 1;
  }
  const Difference d = compare(e, a);
  const std::string why = outside_lossy_bounds(d);
  std::printf("%s%s%s\n", describe(d).c_str(), why.empty() ? "" : ": ", why.c_str());
  return why.empty() ? 0 : 1;
}

}  // namespace
}  // namespace kestrove::interop

int main(int argc, char** argv) {
  using namespace kestrove::interop;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "corpus" && argc == 3) return make_corpus(argv[2]);
  if (cmd == "reference" && argc == 4) return reference(argv[2], argv[3]);
  if (cmd == "lossy" && argc == 4) return lossy(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s corpus DIR | reference IN OUT | lossy EXPECTED ACTUAL\n", argv[0]);
  return 2;
}
