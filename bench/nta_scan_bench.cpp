// Full scan of a prefecture file through NtaBulkProvider::search with a keyword that matches
// nothing (every row is read), against `wc -l` and a Python csv-module scan of the same file
// with the same filters, all in one run. Each side runs in its own process so that its wall
// time and peak resident memory are its own.
//
//   nta_scan_bench [rows=1000000] [folder]        generate, then measure (5500000: the national file)
//   nta_scan_bench --scan FILE KEYWORD             (internal) one scan, prints seconds
//   nta_scan_bench --reader FILE KEYWORD PIECE     (internal) the CSV reader alone, likewise
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/sources/nta_bulk.h"
#include "app/base/refdata.h"
#include "platform/csv.h"
#include "platform/encoding.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace voramo;
using Clock = std::chrono::steady_clock;

namespace {

// Generated names are built only from the word list and the kind labels, so this keyword never
// matches. Every row is therefore read and none is found.
const char* KEYWORD = "該当しない商号ＸＹＺ";

// ---- generator: the published 30-column layout, code page 932 ------------------------------

template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& v) {
  // Draws a uniform index in [0, size−1]. The fixed-seed generator makes the same file come out on
  // every run.
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

std::string fullwidth(long long n) {
  std::string out;
  // Each full-width digit takes three UTF-8 bytes, so digit d sits at byte offset d*3. For
  // example, 42 becomes "４２".
  for (char c : std::to_string(n)) out += std::string("０１２３４５６７８９").substr((c - '0') * 3, 3);
  return out;
}

void generate(const fs::path& path, long long rows) {
  // A fixed seed makes the file identical from run to run, so results can be compared across runs.
  std::mt19937 rng(20240329);
  const std::vector<std::pair<std::string, std::string>> words = {
      {"山田", "ヤマダ"},       {"鈴木", "スズキ"},         {"東京", "トウキョウ"},     {"日本", "ニホン"},
      {"大和", "ヤマト"},       {"丸の内", "マルノウチ"},   {"アルファ", "アルファ"},   {"サクラ", "サクラ"},
      {"グローバル", "グローバル"}, {"テクノ", "テクノ"},   {"髙橋", "タカハシ"},       {"ネクスト", "ネクスト"},
      {"建設", "ケンセツ"},     {"不動産", "フドウサン"},   {"商事", "ショウジ"},       {"システム", "システム"},
      {"興業", "コウギョウ"},   {"電機", "デンキ"},         {"物産", "ブッサン"},       {"ホールディングス", "ホールディングス"},
      {"工業", "コウギョウ"},   {"企画", "キカク"},         {"運輸", "ウンユ"},         {"食品", "ショクヒン"},
      {"デザイン", "デザイン"}, {"コンサルティング", "コンサルティング"}, {"ソリューションズ", "ソリューションズ"},
      {"印刷", "インサツ"},     {"保険", "ホケン"},         {"サービス", "サービス"},   {"ラボ", "ラボ"},
      {"総合", "ソウゴウ"},     {"中央", "チュウオウ"},     {"青山", "アオヤマ"},       {"新宿", "シンジュク"},
  };
  // Repeated entries weight the draw: six of the sixteen entries are 301, so about 37.5% of rows
  // get that code.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"301", "株式会社"}, {"301", "株式会社"}, {"301", "株式会社"}, {"301", "株式会社"}, {"301", "株式会社"},
      {"301", "株式会社"}, {"302", "有限会社"}, {"302", "有限会社"}, {"305", "合同会社"}, {"399", "一般社団法人"},
      {"399", "特定非営利活動法人"}, {"304", "合資会社"}, {"303", "合名会社"}, {"499", "宗教法人"},
      {"401", "外国会社"}, {"201", "区"},
  };
  const std::vector<std::string> cities = {"千代田区", "中央区", "港区", "新宿区", "文京区", "台東区", "墨田区",
                                           "江東区", "品川区", "目黒区", "大田区", "世田谷区", "渋谷区", "中野区",
                                           "杉並区", "豊島区", "北区", "荒川区", "板橋区", "練馬区", "足立区",
                                           "葛飾区", "江戸川区", "八王子市", "立川市", "武蔵野市", "三鷹市"};
  const std::vector<std::string> towns = {"丸の内", "西新宿", "六本木", "銀座", "神田錦町", "大手町", "本郷",
                                          "浅草橋", "豊洲", "大崎", "自由が丘", "蒲田", "三軒茶屋", "恵比寿南"};
  std::uniform_int_distribution<int> pct(0, 999);
  // The file is opened in binary mode so the "\r\n" line ends are written as they are.
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  for (long long i = 1; i <= rows; ++i) {
    const auto& [code, label] = pick(rng, kinds);
    std::string name, kana;
    // Each name is built from one to three words, and the readings are joined in the same order in
    // kana.
    const int parts = 1 + pct(rng) % 3;
    for (int k = 0; k < parts; ++k) {
      const auto& [w, r] = pick(rng, words);
      name += w;
      kana += r;
    }
    // About 60% of names (draws 0–599 of 1000) get the kind label in front, and the rest get it at
    // the end.
    const bool prefix = pct(rng) < 600;
    name = prefix ? label + name : name + label;
    const std::string city = pick(rng, cities);
    const std::string street = pick(rng, towns) + fullwidth(1 + pct(rng) % 9) + "丁目" + fullwidth(1 + pct(rng) % 30) +
                               "番" + fullwidth(1 + pct(rng) % 20) + "号";
    // A single draw decides three exclusive states. Draws 0–59 (6%) are closed, 60–109 (5%) are
    // old, and 999 (0.1%) is hidden.
    const int r = pct(rng);
    const bool closed = r < 60;
    const bool old = r >= 60 && r < 110;
    const bool hidden = r == 999;
    const bool english = pct(rng) < 150;
    char number[16];
    // Numbers are 1010001000000 + 7·i, zero-padded to 13 digits. For example, row 1 gets
    // 1010001000007.
    std::snprintf(number, sizeof number, "%013lld", 1010001000000LL + i * 7);
    std::vector<std::string> c(30);
    c[0] = std::to_string(i);
    c[1] = number;
    c[2] = old ? "12" : "01";
    c[3] = "0";
    // The month is 1 + i%9 and the day is 10 + i%10. For example, row 12 gives 2023-04-12.
    c[4] = "2023-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
    c[5] = "2015-10-05";
    c[6] = name;
    c[8] = code;
    c[9] = "東京都";
    c[10] = city;
    c[11] = street;
    c[13] = "13";
    c[14] = std::to_string(101 + i % 60);
    // Always seven digits, from 1000000 to 1899999, because (i*37)%900000 stays below 900000.
    c[15] = std::to_string(1000000 + (i * 37) % 900000);
    // Closed rows get a date in column 18, which the Python scan skips because the column is
    // non-empty.
    if (closed) {
      c[18] = "2021-03-31";
      c[19] = "01";
    }
    c[22] = "2015-10-05";
    // Old rows carry "0" here, so the Python scan's check that column 23 equals "1" drops them.
    c[23] = old ? "0" : "1";
    if (english) {
      c[24] = "Sample Trading Co., Ltd.";
      c[25] = "Tokyo";
      c[26] = "Chiyoda ku";
    }
    c[28] = kana;
    c[29] = hidden ? "1" : "0";
    std::string line;
    for (size_t k = 0; k < c.size(); ++k) {
      if (k) line += ',';
      // Columns 6, 9, 10 and 11 are always quoted. Columns 24–27 are quoted only when they are
      // non-empty, and column 27 is never set, so it stays bare.
      const bool quoted = (k >= 6 && k <= 11 && k != 7 && k != 8) || (k >= 24 && k <= 27 && !c[k].empty());
      if (quoted) {
        line += '"';
        line += c[k];
        line += '"';
      } else {
        line += c[k];
      }
    }
    line += "\r\n";
    // Each line is converted to code page 932 on its own, and output is written in chunks of just
    // over 1 MiB, so the whole file is never held in memory.
    buf += encoding::utf8_to_cp932(line);
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  // Writes whatever is left after the last chunk.
  out << buf;
}

// ---- measuring --------------------------------------------------------------------------------

struct Outcome {
  double wall = 0;
  // Comes from the child's rusage, so the CPU figure covers only that child.
  double cpu = 0;  // user + system: what the process itself used, whatever else runs on the machine
  long max_rss_kb = 0;
  std::string output;
};

// Runs argv as a child process with its stdout captured, times it from spawn to reaping, and
// throws if it cannot be started or exits with anything but 0.
Outcome run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe's write end becomes the child's stdout. The read end is closed in the child so that
  // only the parent holds it.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The clock starts before the spawn, so the wall time includes process creation and exec.
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn " + argv[0]);
  // The parent closes its copy of the write end. Without this, read would never see end-of-file
  // and the loop below would block after the child exits.
  close(pipefd[1]);
  Outcome o;
  char b[4096];
  ssize_t n;
  while ((n = read(pipefd[0], b, sizeof b)) > 0) o.output.append(b, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  rusage ru{};
  // wait4 both reaps this exact child and returns its own resource usage. ru_maxrss is given in
  // kilobytes on Linux.
  wait4(pid, &status, 0, &ru);
  o.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  o.max_rss_kb = ru.ru_maxrss;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  o.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + argv[0]);
  return o;
}

// Takes the path and keyword from its arguments and prints the number of rows read and the number
// kept, matching the "%lld %lld" parse in main.
const char* PYTHON_SCAN = R"PY(
import csv, io, sys
path, kw = sys.argv[1], sys.argv[2]
kinds = {"301", "302", "303", "304", "305", "399"}
scanned = found = 0
with open(path, "rb") as raw:
    f = io.TextIOWrapper(raw, encoding="cp932", errors="replace", newline="")
    for row in csv.reader(f):
        scanned += 1
        if len(row) < 30: continue
        if row[29].strip() == "1": continue
        if row[23].strip() != "1": continue
        if row[18].strip(): continue
        if kinds and row[8].strip() not in kinds: continue
        name = row[6].strip()
        if not name: continue
        if kw and kw not in name: continue
        found += 1
print(scanned, found)
)PY";

int scan_only(const fs::path& file, const std::string& keyword) {
  // The provider is pointed at the folder that holds the file.
  providers::NtaBulkProvider provider({"http://127.0.0.1:9", file.parent_path(), "bench"});
  providers::SearchQuery q;
  q.prefectures = {"東京都"};
  q.keyword = keyword;
  q.corp_types = refdata::BUSINESS_CORP_TYPES;
  long long scanned = 0, found = 0;
  const auto t0 = Clock::now();
  // The progress callback keeps the latest scanned count whenever one is reported, and found
  // counts the rows the stream yields.
  auto stream = provider.search(q, [&](const std::string&, const providers::ProgressCounts& c) {
    if (c.scanned) scanned = *c.scanned;
  });
  while (stream.next()) ++found;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Prints rows read, rows found and inner seconds on one line, which main reads back with sscanf.
  std::printf("%lld %lld %.6f\n", scanned, found, secs);
  return 0;
}

// The CSV reader alone, passing over the rows without the keyword as the provider does, with
// the given piece length for its second thread (0: one thread).
int reader_only(const fs::path& file, const std::string& keyword, size_t piece) {
  csv::ReaderOptions o;
  // Sets a 128 KiB read buffer, and the piece length is taken from the command line.
  o.buffer_size = 128 << 10;
  o.parallel_piece = piece;
  const auto t0 = Clock::now();
  csv::Reader reader(csv::file_source(file), o);
  // The keyword is converted to code page 932 because the reader works on the file's raw bytes.
  reader.keep_only_containing({encoding::utf8_to_cp932(keyword)});
  long long rows = 0;
  std::vector<std::string_view> fields;
  for (;;) {
    // Adds the count pass_over returns, then the row next yields, so rows totals both kinds.
    rows += static_cast<long long>(reader.pass_over(static_cast<size_t>(providers::PROGRESS_EVERY)));
    if (!reader.next(fields)) break;
    ++rows;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%lld %.6f\n", rows, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The internal modes are checked first, by exact argument count, because the parent starts this
  // same binary with these arguments.
  if (argc == 4 && std::string(argv[1]) == "--scan") return scan_only(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--reader") return reader_only(argv[2], argv[3], std::stoul(argv[4]));
  const long long rows = argc > 1 ? std::stoll(argv[1]) : 1'000'000;
  // Without a folder argument, a fixed temporary folder is used, so the generated file is kept
  // between runs.
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "voramo-nta-bench";
  // Logs of the provider stay out of the source tree.
  setenv("KELVARO_LOG_DIR", (dir / "logs").c_str(), 1);
  setenv("KELVARO_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);
  fs::create_directories(dir);
  const fs::path file = dir / "13_bench.csv";
  const fs::path marker = dir / "13_bench.rows";
  std::string made;
  // When the marker is missing, made stays empty, which never equals a row count, so the file is
  // generated.
  std::ifstream(marker) >> made;
  if (!fs::exists(file) || made != std::to_string(rows)) {
    std::printf("generating %lld rows...\n", rows);
    generate(file, rows);
    // The marker is written only after generation finishes, so a run stopped partway regenerates
    // the file next time.
    std::ofstream(marker) << rows;
  } else {
    std::printf("reusing %s (delete it to regenerate)\n", file.c_str());
  }
  const fs::path py = dir / "scan.py";
  // The script is rewritten on every run so it always matches PYTHON_SCAN.
  std::ofstream(py) << PYTHON_SCAN;
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  std::printf("file: %s, %.1f MB\n", file.c_str(), mb);

  // This first wc run is thrown away. It pulls the file into the page cache before any timed run.
  run({"/usr/bin/wc", "-l", file.string()});  // page cache warm
  // Taken in turns, so that a burst of other work on the machine falls on both sides alike.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The five wc runs and five scans alternate. Each run uses /proc/self/exe, so the child runs
  // this binary in --scan mode.
  std::vector<Outcome> wcs, scans;
  for (int i = 0; i < 5; ++i) {
    wcs.push_back(run({"/usr/bin/wc", "-l", file.string()}));
    scans.push_back(run({self, "--scan", file.string(), KEYWORD}));
  }
  const auto by_wall = [](const Outcome& a, const Outcome& b) { return a.wall < b.wall; };
  std::sort(wcs.begin(), wcs.end(), by_wall);
  std::sort(scans.begin(), scans.end(), by_wall);
  // After sorting by wall time, front() is the fastest run of each side.
  const Outcome& wc = wcs.front();
  const Outcome& ours = scans.front();
  // Python is run only once.
  const Outcome python = run({"/usr/bin/python3", py.string(), file.string(), KEYWORD});
  // What the second thread of the reader's bulk pass gives: the reader alone, one thread and
  // two, in turns (inner seconds, fastest of five each).
  const std::string piece = std::to_string(csv::ReaderOptions{}.parallel_piece);
  std::vector<double> one_thread, two_threads;
  for (int i = 0; i < 5; ++i) {
    // Piece "0" means one thread, and the default piece length from ReaderOptions is the
    // two-thread case. The two take turns within each round.
    for (const std::string& p : {std::string("0"), piece}) {
      const Outcome o = run({self, "--reader", file.string(), KEYWORD, p});
      double secs = 0;
      // The %*s skips the row count, and only the seconds are kept.
      std::sscanf(o.output.c_str(), "%*s %lf", &secs);
      (p == "0" ? one_thread : two_threads).push_back(secs);
    }
  }

  long long scanned = 0, found = 0, py_scanned = 0, py_found = 0;
  double inner = 0;
  // The output fields are read in the order scan_only prints them.
  std::sscanf(ours.output.c_str(), "%lld %lld %lf", &scanned, &found, &inner);
  std::sscanf(python.output.c_str(), "%lld %lld", &py_scanned, &py_found);
  std::printf("runs (wall s, fastest first):\n  wc -l:           ");
  for (const auto& o : wcs) std::printf(" %.3f", o.wall);
  std::printf("\n  NtaBulkProvider: ");
  for (const auto& o : scans) std::printf(" %.3f", o.wall);
  std::printf("\n                   wall (s)  cpu (s)   fastest run\n");
  std::printf("wc -l:             %8.3f %8.3f  (%s lines)\n", wc.wall, wc.cpu,
              wc.output.substr(0, wc.output.find(' ')).c_str());
  std::printf("NtaBulkProvider:   %8.3f %8.3f  (scan %.3f s, %.0f MB/s; %lld rows read, %lld found; peak RSS %.1f MB)\n",
              ours.wall, ours.cpu, inner, mb / inner, scanned, found, ours.max_rss_kb / 1024.0);
  std::printf("python csv:        %8.3f %8.3f  (%lld rows, %lld found; peak RSS %.1f MB)\n", python.wall, python.cpu,
              py_scanned, py_found, python.max_rss_kb / 1024.0);
  const double one = *std::min_element(one_thread.begin(), one_thread.end());
  const double two = *std::min_element(two_threads.begin(), two_threads.end());
  std::printf("csv::Reader alone: one thread %.3f s, two threads %.3f s (%.2fx)\n", one, two, one / two);
  std::printf("speed-up over python: %.1fx wall, %.1fx cpu (target >= 15x)\n", python.wall / ours.wall,
              python.cpu / ours.cpu);
  std::printf("ratio to wc -l:       %.2fx wall, %.2fx cpu (goal <= 2x); median runs %.2fx wall\n", ours.wall / wc.wall,
              ours.cpu / wc.cpu, scans[scans.size() / 2].wall / wcs[wcs.size() / 2].wall);
  // The national file holds about 5.5 million rows; a smaller file gives a projection at the
  // same speed per row.
  constexpr long long NATIONAL_ROWS = 5'500'000;
  // Scales the fastest wall time linearly by row count. For example, 0.12 s for 1,000,000 rows
  // projects to 0.66 s for 5,500,000 rows.
  const double national = ours.wall * static_cast<double>(NATIONAL_ROWS) / static_cast<double>(rows);
  std::printf("national file (%lld rows): %.3f s wall, %s (goal < 0.6 s)\n", NATIONAL_ROWS, national,
              rows >= NATIONAL_ROWS ? "measured" : "projected from this file");
  std::printf("peak RSS:             %.1f MB (target < 64 MB)\n", ours.max_rss_kb / 1024.0);
  return 0;
}
