// Writing answer lines: the line writer against the library's compact dump
// (the escaper every string went through before), on the answers that
// matter: a screenshot's (115 KB of base64, the bulk of its line), a
// "hello" (many per second) and an app list. The two write the same bytes
// (checked before timing); medians of interleaved rounds, and the ratio.
//
//   bench/wire_serialise [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "capture/Base64.h"
#include "wire/Protocol.h"

using namespace vellora;

namespace {

Json screenshotAnswer() {
  // 86,000 bytes of JPEG become the 115 KB of base64 of a 1568-wide shot.
  std::mt19937 random(1);
  std::vector<std::uint8_t> jpeg(86000);
  for (auto& b : jpeg) b = static_cast<std::uint8_t>(random());
  return protocol::success(Json(12), Json{{"image", base64::encode(jpeg)}, {"width", 1568}, {"height", 882}});
}

Json helloAnswer() {
  return protocol::success(Json(1), Json{{"version", protocol::version},
                                         {"permissions", {{"accessibility", true}, {"screenRecording", true}}}});
}

Json appsAnswer() {
  Json apps = Json::array();
  for (int i = 0; i < 40; ++i)
    apps.push_back(Json{{"appId", "org.example.App" + std::to_string(i)},
                        {"name", "Application " + std::to_string(i)},
                        {"pid", 1000 + i},
                        {"frontmost", i == 0},
                        {"windows", Json::array({Json{{"title", "Dokument – Übersicht " + std::to_string(i)},
                                                      {"frame", {{"x", 10.5}, {"y", 20}, {"w", 800}, {"h", 600}}}}})}});
  return protocol::success(Json("list-7"), Json{{"apps", apps}});
}

std::string dumped(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  struct Case {
    const char* name;
    Json message;
    int repeat;  // calls per timed sample, so that small lines time well
  };
  const Case cases[] = {{"screenshot answer", screenshotAnswer(), 1},
                        {"hello answer", helloAnswer(), 2000},
                        {"app list answer (40 apps)", appsAnswer(), 50}};
  std::printf("answer lines: the line writer against the library's dump, medians of %d interleaved rounds\n", rounds);
  for (const Case& c : cases) {
    if (protocol::serialise(c.message) != dumped(c.message)) {
      std::fprintf(stderr, "wire_serialise: the two writers disagree on the %s\n", c.name);
      return 1;
    }
    std::size_t sink = 0;
    std::vector<double> writer, library;
    auto time = [&](const std::function<std::string(const Json&)>& write, std::vector<double>& into) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < c.repeat; ++i) sink += write(c.message).size();
      into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                     c.repeat);
    };
    for (int round = 0; round < rounds; ++round) {
      time(protocol::serialise, writer);
      time(dumped, library);
    }
    double w = median(writer), l = median(library);
    std::printf("  %-28s %7zu B   writer %9.2f us   dump %9.2f us   writer is %5.2fx faster\n", c.name,
                dumped(c.message).size(), w, l, l / w);
    if (sink == 0) std::printf("  (nothing written)\n");
  }
}
