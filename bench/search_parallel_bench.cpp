// Website reading of the search job, one site at a time against the worker pool, over fixture
// sites under *.localhost that answer every request after 300 ms; and the peak memory of a
// prefecture download of a 200 MB archive. Each measured side runs in a process of its own so
// that its wall time and peak resident memory are its own; the sites stay in this process,
// record every request's arrival per host, and the spacing between page requests to one host
// is checked here.
//
//   search_parallel_bench [companies=200] [archive_mb=200]
//   search_parallel_bench --search DB PORT WORKERS COMPANIES HOSTS   (internal) one search
//   search_parallel_bench --download BASE_URL CACHE_DIR              (internal) one download
// Rows are written with designated initializers naming only the cells that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/reading/enrich.h"
#include "app/base/models.h"
#include "app/sources/nta_bulk.h"
#include "app/sources/provider.h"
#include "app/companies/search_job.h"
#include "bench_dirs.h"
#include "support/nta_site_standin.h"
#include "support/enrich_sites.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace voramo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto SITE_DELAY = std::chrono::milliseconds(300);

std::string host_of(int i) { return "www.site" + std::to_string(i) + ".localhost"; }

// ---- the measured sides (child processes) ----------------------------------------------------

class ListProvider : public providers::Provider {
 public:
  explicit ListProvider(std::vector<providers::CompanyRecord> records)
      : Provider([] {
          providers::ProviderInfo i;
          i.key = "bench_list";
          i.label = "bench";
          return i;
        }()),
        records_(std::move(records)) {}
  providers::RecordStream search(const providers::SearchQuery&, providers::ProgressFn,
                                 const providers::StopSignal* stop) const override {
    struct Source : providers::RecordSource {
      const std::vector<providers::CompanyRecord>* records;
      const providers::StopSignal* stop;
      size_t i = 0;
      std::optional<providers::CompanyRecord> next() override {
        if ((stop && stop->load()) || i >= records->size()) return std::nullopt;
        return (*records)[i++];
      }
    };
    auto s = std::make_unique<Source>();
    s->records = &records_;
    s->stop = stop;
    return providers::RecordStream(std::move(s));
  }

 private:
  std::vector<providers::CompanyRecord> records_;
};

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One search with enrichment: `companies` companies spread over `hosts` sites, in turn.
int child_search(const std::string& db, int port, int workers, int companies, int hosts) {
  ::setenv("DATABASE_URL", ("sqlite:///" + db).c_str(), 1);
  config::reload_settings();
  models::init_db();
  std::vector<providers::CompanyRecord> records;
  for (int i = 0; i < companies; ++i) {
    providers::CompanyRecord r;
    r.name = "株式会社ベンチ" + std::to_string(i);
    r.corporate_number = std::to_string(7000000000000LL + i);
    r.prefecture = "東京都";
    r.website = "http://" + host_of(i % hosts) + ":" + std::to_string(port) + "/";
    r.source = "bench";
    r.match_reason = "ベンチマーク";
    records.push_back(r);
  }
  auto provider = std::make_shared<ListProvider>(std::move(records));
  providers::register_provider(provider);
  long long id;
  {
    auto s = models::session_scope();
    models::SearchRun run;
    run.provider = provider->key();
    run.status = "running";
    run.phase = "開始しました";
    models::insert(s, run);
    s.commit();
    id = *run.id;
  }
  providers::SearchQuery q;
  q.limit = companies;
  const auto t0 = Clock::now();
  search::SearchJob(id, provider->key(), q, true, workers).run();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.3f %ld\n", seconds, peak_rss_kib());
  return 0;
}

int child_download(const std::string& base_url, const std::string& cache_dir) {
  providers::NtaBulkProvider provider({base_url, cache_dir, "VoramoBench/1.0"});
  const auto t0 = Clock::now();
  const fs::path csv = provider.ensure_prefecture_csv("東京都", {}, nullptr, true);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.3f %ld %lld\n", seconds, peak_rss_kib(), static_cast<long long>(fs::file_size(csv)));
  return 0;
}

// ---- this process: sites, child runs, checks ------------------------------------------------

std::string run_child(const std::vector<std::string>& args) {
  std::string out_path = "/tmp/voramo-bench-child-XXXXXX";
  const int fd = ::mkstemp(out_path.data());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  std::vector<char*> argv;
  std::vector<std::string> all{"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  std::ifstream in(out_path);
  std::string line;
  std::getline(in, line);
  fs::remove(out_path);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? line : std::string();
}

// Every company and result a search stored, one line each, for comparing two runs.
std::vector<std::string> stored(const std::string& db) {
  ::setenv("DATABASE_URL", ("sqlite:///" + db).c_str(), 1);
  models::reset_engine();
  config::reload_settings();
  auto s = models::session_scope();
  std::vector<std::string> out;
  auto opt = [](const std::optional<std::string>& v) { return v.value_or("-"); };
  for (const auto& run : models::select<models::SearchRun>(s))
    out.push_back(run.status.value_or("-") + " " + std::to_string(run.scanned.value_or(-1)) + " " +
                  std::to_string(run.fetched.value_or(-1)) + " " + std::to_string(run.excluded.value_or(-1)));
  for (const auto& r : models::select<models::SearchResult>(s, "ORDER BY rank"))
    out.push_back("result " + std::to_string(*r.rank) + " " + std::to_string(*r.company_id));
  for (const auto& c : models::select<models::Company>(s, "ORDER BY id"))
    out.push_back(c.name + "|" + opt(c.email) + "|" + opt(c.contact_form_url) + "|" + opt(c.description) + "|" +
                  opt(c.safety_status) + "|" + opt(c.safety_reason) + "|" + opt(c.send_method));
  s.close();
  models::reset_engine();
  return out;
}

struct Spacing {
  int violations = 0;
  double min_gap = 1e9;  // seconds, between page requests to one host
  size_t requests = 0;
};

Spacing spacing_of(const std::vector<voramo::testing::FixtureSites::Hit>& hits, size_t from) {
  std::map<std::string, std::vector<Clock::time_point>> by_host;
  for (size_t i = from; i < hits.size(); ++i)
    if (hits[i].path != "/robots.txt") by_host[hits[i].host].push_back(hits[i].at);
  Spacing out;
  for (auto& [host, at] : by_host) {
    std::sort(at.begin(), at.end());
    out.requests += at.size();
    for (size_t i = 1; i < at.size(); ++i) {
      const double gap = std::chrono::duration<double>(at[i] - at[i - 1]).count();
      out.min_gap = std::min(out.min_gap, gap);
      // These are the times the sites' handlers ran. The reader spaces its requests from the
      // moment each really left, so a shorter gap here is the fixture's own delay in picking up
      // the earlier request (a new connection, on a loaded machine); beyond 0.2 s it is a
      // violation. The smallest gap is printed as measured.
      if (gap < enrich::MIN_INTERVAL - 0.2) ++out.violations;
    }
  }
  return out;
}

struct Side {
  double seconds = 0;
  long rss_kib = 0;
  Spacing spacing;
  std::vector<std::string> rows;
};

Side measure(voramo::testing::FixtureSites& sites, int port, const fs::path& dir, const std::string& name, int workers,
             int companies, int hosts) {
  const std::string db = (dir / (name + ".db")).string();
  const size_t before = sites.hits().size();
  const std::string line = run_child({"--search", db, std::to_string(port), std::to_string(workers),
                                      std::to_string(companies), std::to_string(hosts)});
  Side side;
  if (std::sscanf(line.c_str(), "%lf %ld", &side.seconds, &side.rss_kib) != 2) {
    std::fprintf(stderr, "search run %s failed\n", name.c_str());
    return side;
  }
  side.spacing = spacing_of(sites.hits(), before);
  side.rows = stored(db);
  return side;
}

int compare(voramo::testing::FixtureSites& sites, int port, const fs::path& dir, const std::string& label, int companies,
            int hosts) {
  const Side one = measure(sites, port, dir, label + "-1", 1, companies, hosts);
  const Side pool = measure(sites, port, dir, label + "-8", 8, companies, hosts);
  const bool same = !one.rows.empty() && one.rows == pool.rows;
  std::printf("\n%s: %d companies on %d hosts, every answer after %lld ms\n", label.c_str(), companies, hosts,
              static_cast<long long>(SITE_DELAY.count()));
  std::printf("  %-12s %10s %12s %14s %12s %10s\n", "workers", "wall s", "peak RSS MB", "page requests",
              "min gap s", "< 1.8 s");
  for (const auto* s : {&one, &pool})
    std::printf("  %-12s %10.1f %12.1f %14zu %12.2f %10d\n", s == &one ? "1" : "8", s->seconds,
                s->rss_kib / 1024.0, s->spacing.requests, s->spacing.min_gap, s->spacing.violations);
  std::printf("  speed-up %.2fx; stored companies and results identical: %s (%zu rows)\n",
              pool.seconds > 0 ? one.seconds / pool.seconds : 0.0, same ? "yes" : "NO", one.rows.size());
  std::fflush(stdout);
  return same && one.spacing.violations == 0 && pool.spacing.violations == 0 ? 0 : 1;
}

void add_site(voramo::testing::FixtureSites& sites, const std::string& host) {
  const auto slow = [](const std::string& body, const char* type) {
    return [body, type](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(SITE_DELAY);
      res.set_content(body, type);
    };
  };
  sites.on(host, "/", slow("<html><head><meta name=\"description\" content=\"" + host +
                               " の公式サイトです。\"></head><body><a href=\"/contact/\">お問い合わせ</a></body></html>",
                           "text/html; charset=utf-8"));
  sites.on(host, "/contact/",
           slow("<html><body><form><textarea name=\"m\"></textarea><button type=\"submit\">送信</button></form>"
                "<p>info@" + host.substr(4) + "</p></body></html>",
                "text/html; charset=utf-8"));
  sites.on(host, "/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(SITE_DELAY);
    res.status = 404;
  });
}

// A stored (uncompressed) archive of `mb` megabytes holding one prefecture CSV: its size on the
// wire is the size of the data.
fs::path make_archive(const fs::path& dir, int mb) {
  const fs::path csv = dir / "13_tokyo_all_bench.csv";
  {
    std::ofstream out(csv, std::ios::binary);
    std::string rows;
    for (int i = 0; i < 1000; ++i) rows += voramo::testing::nta_line({.name = "株式会社ダウンロード" + std::to_string(i)}, i);
    for (size_t written = 0; written < static_cast<size_t>(mb) * 1024 * 1024; written += rows.size()) out << rows;
  }
  const fs::path archive = dir / "tokyo.zip";
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_source_t* src = zip_source_file(za, csv.c_str(), 0, -1);
  const zip_int64_t idx = zip_file_add(za, csv.filename().c_str(), src, ZIP_FL_OVERWRITE);
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  zip_close(za);
  fs::remove(csv);
  return archive;
}

int download(const fs::path& dir, int mb) {
  const fs::path archive = make_archive(dir, mb);
  const auto size = fs::file_size(archive);
  voramo::testing::NtaSiteStandIn site;
  site.set_answer([archive, size](httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(archive, std::ios::binary);
    res.set_content_provider(size, "application/zip", [in](size_t offset, size_t length, httplib::DataSink& sink) {
      std::vector<char> buf(std::min<size_t>(length, 1 << 20));
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
    });
  });
  const std::string line = run_child({"--download", site.base_url(), (dir / "nta").string()});
  double seconds = 0;
  long rss = 0;
  long long csv_bytes = 0;
  fs::remove(archive);
  if (std::sscanf(line.c_str(), "%lf %ld %lld", &seconds, &rss, &csv_bytes) != 3) {
    std::fprintf(stderr, "download failed\n");
    return 1;
  }
  std::printf("\nprefecture download: archive %.1f MB (stored), CSV %.1f MB\n", size / 1048576.0,
              csv_bytes / 1048576.0);
  std::printf("  wall %.1f s, peak RSS %.1f MB (goal: under 64 MB)\n", seconds, rss / 1024.0);
  std::fflush(stdout);
  return rss < 64 * 1024 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bench::TempAppDirs dirs;
  if (!args.empty() && args[0] == "--search" && args.size() == 6)
    return child_search(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]));
  if (!args.empty() && args[0] == "--download" && args.size() == 3) return child_download(args[1], args[2]);

  const int companies = args.size() > 0 ? std::stoi(args[0]) : 200;
  const int archive_mb = args.size() > 1 ? std::stoi(args[1]) : 200;
  voramo::testing::FixtureSites sites;
  for (int i = 0; i < companies; ++i) add_site(sites, host_of(i));
  const int port = std::stoi(sites.url("x").substr(sites.url("x").rfind(':') + 1));

  // Shortest first, so that an interrupted run still shows something.
  int status = download(dirs.root(), archive_mb);
  status |= compare(sites, port, dirs.root(), "shared hosts", companies / 5, 4);
  status |= compare(sites, port, dirs.root(), "distinct hosts", companies, companies);
  return status;
}
