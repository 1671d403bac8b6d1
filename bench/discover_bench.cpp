// Times project discovery over a projects directory.
//
//   tavik-bench-discover <projects-dir> [repeat]
//
// Prints "<best wall seconds> <packages found> <added lines of all packages>"
// for the best of `repeat` runs (default 3); warnings go to standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>

#include "internal/projects/projects.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavik-bench-discover <projects-dir> [repeat]\n");
    return 2;
  }
  std::string dir = argv[1];
  int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
  if (repeat < 1) repeat = 1;
  double best = -1;
  size_t found = 0;
  long long added = 0;
  for (int i = 0; i < repeat; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = workbench::projects::DiscoverProjects(std::stop_token(), dir);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      std::fprintf(stderr, "bench: %s\n", r.error().Text().c_str());
      return 1;
    }
    found = r->size();
    added = 0;
    for (const workbench::domain::Project& p : *r) added += p.GitAddedCount;
    if (best < 0 || secs < best) best = secs;
  }
  std::printf("%.3f %zu %lld\n", best, found, added);
  return 0;
}
